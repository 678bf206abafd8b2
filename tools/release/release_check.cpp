/*
 * Checks a published release over HTTP and reports one row per address. check_release fetches the
 * feed, verifies its signature if a key was given, and applies broken_rule; a failure there ends
 * the report, because every later address comes from the feed. It then compares the configuration
 * server's copy when a brand is known, and passes each file, component and mirror to
 * check_published, where one failure does not stop the others. Result errors are kept for an
 * unusable request, such as a bad key or brand folder; what the servers get wrong becomes a failed
 * row. format_report lays the rows out as a table.
 */
#include "release/release_check.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "feed/feed.hpp"
#include "feed/feed_retrieval.hpp"
#include "feed/feed_rules.hpp"
#include "feed/feed_signature.hpp"
#include "feed/product_choice.hpp"
#include "feed/release_version.hpp"
#include "install/extraction.hpp"
#include "platform/platform.hpp"
#include "release/archive_layout.hpp"
#include "release/branding.hpp"
#include "release/release_feed.hpp"
#include "util/base64.hpp"
#include "util/process.hpp"

namespace loftwise::release {
namespace {

// Why the feed breaks a rule the installer applies to it ("" when it keeps them all).
// The keys are read by the installer's own reader and judged by its own readers of times and
// architectures, so the check cannot pass a feed the installer would take differently.
std::string broken_rule(const parser::Config& config, const std::optional<std::string>& app_id, bool signed_release,
                        std::time_t now) {
  // A feed without expires passes this step. The comparison is <=, so a feed whose expiry equals
  // now has already expired.
  if (config.expires) {
    auto expires = parser::read_utc_time(*config.expires);
    if (!expires) return "expires '" + *config.expires + "' is no UTC time (YYYY-MM-DDTHH:MM:SSZ)";
    if (*expires <= std::chrono::system_clock::from_time_t(now)) return "the feed expired at " + *config.expires;
  }
  // Runs only when --app-id or a brand supplied an id. A feed that names none then fails too,
  // instead of passing as unknown.
  if (app_id) {
    if (!config.appId) return "the feed names no appId; the installer's is " + *app_id;
    if (*config.appId != *app_id) return "appId " + *config.appId + ", the installer's is " + *app_id;
  }
  if (config.minimumSystemVersion && !parser::read_release_version(*config.minimumSystemVersion)) {
    return "minimumSystemVersion '" + *config.minimumSystemVersion + "' is no version";
  }
  std::set<std::string, std::less<>> roles;
  for (const parser::Component& component : config.componments) {
    const std::string& role = component.role;
    if (role == "installer") return "the role \"installer\" is the product archive's own; no component may take it";
    // insert returns false in second when the role is already in the set, so the second component
    // with the same role is the one reported.
    if (!roles.insert(role).second) return "the role \"" + role + "\" is taken already by another component";
    // A signed feed vouches for its archives only through their digests.
    if (signed_release && component.md5.empty()) return "the component " + role + " has no digest";
  }
  // Holds the name of the architecture each file resolves to, not its arch text. An entry that
  // states its arch therefore collides with one that leaves it out, when file_architecture gives
  // the same answer for both.
  std::set<std::string> architectures;
  for (const parser::FileEntry& file : config.files) {
    if (file.arch && !platform::read_architecture_name(*file.arch)) {
      return "arch '" + *file.arch + "' is none of x64, arm64, universal";
    }
    std::string name(platform::architecture_name(parser::file_architecture(file)));
    if (!architectures.insert(name).second) return "two files for " + name;
  }
  return "";
}

// One address to check. A file with two mirrors becomes three of these, alike in size and digest
// and different only in their addresses.
struct Published {
  std::string url;
  std::string fetch_url;  // with the "?t=<version>" the installer adds
  std::uint64_t size = 0;
  std::string digest;     // 32 hex digits (MD5), base64 SHA-512, or empty
  bool is_product = false;
};

// Streams a digest of whatever arrives, and keeps the bytes in a file when asked.
class DownloadDigest {
 public:
  // The expected text's length selects the algorithm: 32 characters mean MD5 in hex, while a
  // SHA-512 in base64 has 88. An empty text selects SHA-512, and check_published then never asks
  // for the result.
  explicit DownloadDigest(const std::string& expected)
      : md5_(expected.size() == 32), context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    EVP_DigestInit_ex(context_.get(), md5_ ? EVP_md5() : EVP_sha512(), nullptr);
  }
  void add(std::span<const char> bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
  // Call it once, after the last add: EVP_DigestFinal_ex closes the context, which takes no more
  // data without a new init. The text has the form the feed uses, so the caller can compare
  // strings.
  std::string finish() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
    if (!md5_) return util::encode_base64(std::span<const unsigned char>(digest.data(), length));
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int index = 0; index < length; ++index) {
      // High half of the byte first, then the low half: 0xa3 becomes "a3". The letters are
      // lowercase.
      text.push_back(digits[digest[index] >> 4]);
      text.push_back(digits[digest[index] & 0x0f]);
    }
    return text;
  }

 private:
  bool md5_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

std::string status_problem(long status) { return "HTTP " + std::to_string(status); }

// A feed or signature: a few kilobytes, whole in memory; a body beyond the installer's limit
// for feeds is refused as the installer refuses it. The error is the client's own text
// (connection refused, certificate, redirect refused).
Result<net::HttpResponse> fetch_small(const net::HttpClient& client, const std::string& url) {
  // The status is not judged here. A 404 comes back as a normal response, so callers must look at
  // head.status before they use the body.
  net::HttpResponse response;
  bool too_large = false;
  auto transfer = client.get(
      url, {},
      [&](const net::HttpResponseHead& head) {
        response.head = head;
        return true;
      },
      [&](std::span<const char> bytes) {
        // Tested before appending, so the body in memory never grows past the limit, whatever
        // length the server announces.
        if (response.body.size() + bytes.size() > parser::largest_feed_bytes) {
          too_large = true;
          return false;
        }
        response.body.append(bytes.data(), bytes.size());
        return true;
      });
  // Comes before the transfer test because the callback itself stopped the transfer; the other
  // order could report that stop as a network error, or hand on a cut body.
  if (too_large) return fail(url + " answers more than a feed can be");
  if (!transfer) return std::unexpected(transfer.error());
  return response;
}

// Why the signature beside a feed does not vouch for it under the given keys ("" when it does).
std::string signature_problem(const parser::FeedTrust& trust, const net::HttpClient& client, const std::string& feed_url,
                              const std::string& feed_bytes) {
  // Derived from the address passed in, so the configuration server's copy is judged by the
  // signature beside it and not by the one beside the original feed.
  const std::string where = parser::signature_location(feed_url);
  // Stays empty when the signature could not be fetched. That case and an answer with an error
  // status both go to trust.check, which gives the verdict.
  std::optional<parser::SignatureAnswer> answer;
  if (auto signature = fetch_small(client, where)) answer = parser::SignatureAnswer{signature->head.status, signature->body};
  auto checked = trust.check(feed_bytes, where, answer);
  return checked ? "" : checked.error().message;
}

// Whether the archive holds the bundle at its top, as the installer unpacks it.
Result<bool> archive_holds_bundle(const std::filesystem::path& archive, const std::string& bundle) {
  // An archive that cannot be listed is an error, while a readable one without the bundle is
  // false, so the caller can word the two differently.
  auto entries = list_archive(archive);
  if (!entries) return std::unexpected(entries.error());
  // The slash keeps similar names apart: for Demo.app, Demo.app/Contents/Info.plist matches and
  // Demo.app.old/file does not. The bundle's own entry need not be listed; one path below it is
  // enough.
  return std::ranges::any_of(
      *entries, [&bundle](const ArchiveEntry& entry) { return entry.path == bundle || entry.path.starts_with(bundle + "/"); });
}

// The first line the program wrote, for a verdict that fits a row.
std::string first_line_of(const util::ProcessOutcome& outcome) {
  // Standard error is preferred, and standard output is used only when the program wrote nothing
  // there.
  const std::string& text = outcome.standard_error.empty() ? outcome.standard_output : outcome.standard_error;
  auto line = text.substr(0, text.find('\n'));
  // The line is empty when there was no output or the output began with a line break; the exit
  // code stands in for it then.
  return line.empty() ? "exit code " + util::describe_exit_code(outcome.exit_code) : line;
}

// The bundle unpacked from the kept archive into a new private folder (mkdtemp, removed
// afterwards) and shown to the system's own checks; empty when both accept it.
std::string system_bundle_verdict(const std::filesystem::path& archive, const std::string& bundle, const CheckRequest& request) {
  // mkdtemp overwrites the six X's in place, so name must be a writable string and holds the real
  // path only after the call.
  std::string name = (std::filesystem::temp_directory_path() / "loftwise-release-bundle-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr)
    return "cannot make a folder to unpack the archive: " + std::string(std::strerror(errno));
  const std::filesystem::path folder(name);
  // Its destructor removes the folder on every return below, including the early ones. The
  // error_code form of remove_all keeps a failed removal from throwing out of a destructor.
  struct Removed {
    std::filesystem::path folder;
    ~Removed() {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  } removed{folder};
  auto archiver = util::prepare_archiver();
  if (!archiver) return archiver.error().message;
  // 7z wants the folder joined to -o without a space. x keeps the paths inside the archive, which
  // the bundle needs, and -y answers its questions so that it cannot wait for input.
  auto unpacked = util::run_process(archiver->string(), {"x", "-y", archive.string(), "-o" + (folder / "").string()},
                                    {.keep_standard_output = false});
  if (!unpacked || unpacked->exit_code != 0) {
    return "7z cannot unpack the archive (" + (unpacked ? first_line_of(*unpacked) : unpacked.error().message) + ")";
  }
  const std::string path = (folder / bundle).string();
  // Run in this order, and the first refusal is the verdict. The path must stay the last argument
  // of each, because the label built below leaves the last one out.
  const std::pair<std::filesystem::path, std::vector<std::string>> checks[] = {
      {request.codesign_program, {"--verify", "--deep", "--strict", path}},
      {request.spctl_program, {"--assess", "--type", "execute", path}},
  };
  for (const auto& [program, arguments] : checks) {
    std::string command = program.filename().string();
    // Stops one short of the end, which gives a label such as "codesign --verify --deep --strict"
    // without the long temporary path.
    for (std::size_t index = 0; index + 1 < arguments.size(); ++index) command += " " + arguments[index];
    auto outcome = util::run_process(program.string(), arguments);
    if (!outcome) return command + " cannot run: " + outcome.error().message;
    if (outcome->exit_code != 0) return command.append(" refuses ").append(bundle).append(": ").append(first_line_of(*outcome));
  }
  return "";
}

// The product archive kept while --full looks into it: a new file that mkstemp makes under a
// name nobody can guess (a fixed name in the shared temporary folder would let anyone plant
// a link there and have the download written wherever it points), removed when done.
class KeptArchive {
 public:
  // A factory and not a public constructor, since making the file can fail and a constructor could
  // not return that as a Result.
  static Result<KeptArchive> make() {
    std::string name = (std::filesystem::temp_directory_path() / "loftwise-release-check-XXXXXX").string();
    const int descriptor = ::mkstemp(name.data());
    if (descriptor < 0) return fail("cannot make a temporary file for the archive: " + std::string(std::strerror(errno)));
    return KeptArchive(descriptor, std::filesystem::path(name));
  }
  // Writes the whole block or returns false with problem set. The download's callback passes that
  // false on, which stops the transfer.
  bool write(std::span<const char> bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      // write may take fewer bytes than offered, so the loop continues from done. A call
      // interrupted by a signal is repeated and not counted as a failure.
      const ssize_t count = ::write(descriptor_, bytes.data() + done, bytes.size() - done);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        problem = "cannot keep the archive in " + path.string() + ": " + std::strerror(errno);
        return false;
      }
      done += static_cast<std::size_t>(count);
    }
    return true;
  }
  // An object that was moved from has descriptor -1 and an empty path, so it closes and removes
  // nothing, and the file stays with its new owner.
  ~KeptArchive() {
    if (descriptor_ >= 0) ::close(descriptor_);
    if (!path.empty()) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  }
  // exchange leaves the source empty for certain; a plain move need not clear the path, and the
  // source's destructor could then delete the file still in use.
  KeptArchive(KeptArchive&& other) noexcept
      : path(std::exchange(other.path, {})),
        problem(std::move(other.problem)),
        descriptor_(std::exchange(other.descriptor_, -1)) {}
  KeptArchive& operator=(KeptArchive&&) = delete;
  KeptArchive(const KeptArchive&) = delete;
  KeptArchive& operator=(const KeptArchive&) = delete;

  std::filesystem::path path;
  std::string problem;  // why a write failed

 private:
  KeptArchive(int descriptor, std::filesystem::path kept) : path(std::move(kept)), descriptor_(descriptor) {}
  int descriptor_ = -1;
};

CheckRow check_published(const net::HttpClient& client, const Published& file, const CheckRequest& request,
                         const std::optional<install::AppInfo>& branding) {
  // Starts as failed, with a dash in each column not reached yet. Every early return below keeps
  // it that way, and only the end of the function sets passed.
  CheckRow row{file.fetch_url, "-", "-", "-", false, ""};
  std::optional<net::HttpResponseHead> head;
  // Asks for the first byte only. The head callback returns false to end the transfer once the
  // status and headers are known, so head, and not probe, shows whether the server answered.
  auto probe = client.get(
      file.fetch_url, {{"Range", "bytes=0-0"}},
      [&](const net::HttpResponseHead& arrived) {
        head = arrived;
        return false;
      },
      [](std::span<const char>) { return true; });
  if (!head) {
    row.verdict = probe ? "no answer" : probe.error().message;
    return row;
  }
  // A 200 to a Range request means that the server ignored the range and would send the whole
  // file.
  if (head->status == 200) {
    row.ranges = "no";
    row.verdict = "no byte ranges: the server answered 200";
    return row;
  }
  if (head->status != 206) {
    row.verdict = status_problem(head->status);
    return row;
  }
  row.ranges = "yes";
  // The total follows the last slash: "bytes 0-0/1234" gives 1234. A missing header gives an empty
  // total, shown as "?", and a "*" for an unknown length stays as it is; neither can equal the
  // feed's size.
  const std::string content_range = head->header("Content-Range").value_or("");
  const std::size_t slash = content_range.rfind('/');
  const std::string total = slash == std::string::npos ? "" : content_range.substr(slash + 1);
  row.size = total.empty() ? "?" : total;
  if (total != std::to_string(file.size)) {
    row.verdict = "size " + (total.empty() ? std::string("unknown (Content-Range '") + content_range + "')" : total) +
                  ", the feed says " + std::to_string(file.size);
    return row;
  }
  if (request.full) {
    DownloadDigest digest(file.digest);
    // Only a product archive of a brand with a name is kept on disk, since without the name there
    // is no bundle to look for. Everything else is digested as it arrives and not stored.
    const bool keep = file.is_product && branding && !branding->name.empty();
    std::optional<KeptArchive> kept_archive;
    if (keep) {
      auto made = KeptArchive::make();
      if (!made) {
        row.verdict = made.error().message;
        return row;
      }
      kept_archive.emplace(std::move(*made));
    }
    // Empty until a head arrives. An empty optional also differs from 200, so the test after the
    // download covers a transfer that ended without an answer.
    std::optional<long> status;
    std::uint64_t received = 0;
    auto download = client.get(
        file.fetch_url, {},
        [&](const net::HttpResponseHead& arrived) {
          status = arrived.status;
          return arrived.status == 200;
        },
        [&](std::span<const char> bytes) {
          digest.add(bytes);
          received += bytes.size();
          // Without a kept archive the transfer simply goes on; with one, a failed write ends it.
          return !kept_archive || kept_archive->write(bytes);
        });
    // Looked at before the transfer's own result, because a failed write also ends the download
    // and the disk error is the real cause.
    if (kept_archive && !kept_archive->problem.empty()) {
      row.verdict = kept_archive->problem;
      return row;
    }
    if (!download || status != 200) {
      row.verdict = !download ? download.error().message : status_problem(status.value_or(0));
      return row;
    }
    // Compared with the bytes that really arrived, since the probe above saw only the total the
    // server claims.
    if (received != file.size) {
      row.verdict = "size " + std::to_string(received) + " downloaded, the feed says " + std::to_string(file.size);
      return row;
    }
    // A file without a digest keeps the dash in its column and can still pass on its size. For
    // components of a signed feed broken_rule has ruled that out already.
    if (!file.digest.empty()) {
      row.digest = digest.finish() == file.digest ? "same" : "differs";
      if (row.digest == "differs") {
        row.verdict = "digest differs";
        return row;
      }
    }
    // The archive can be read by its path while the descriptor is still open, because KeptArchive
    // writes straight to the file and holds nothing back in a buffer.
    if (keep) {
      const std::string bundle = branding->name + ".app";
      auto holds = archive_holds_bundle(kept_archive->path, bundle);
      if (!holds || !*holds) {
        row.verdict = holds ? "the archive holds no " + bundle : holds.error().message;
        return row;
      }
      // What a Mac installer refuses, or macOS calls damaged once installed.
      auto entries = list_archive(kept_archive->path);
      if (!entries) {
        row.verdict = entries.error().message;
        return row;
      }
      // An empty optional means that the layout is accepted. It comes before the system checks,
      // which need the archive unpacked.
      if (auto problem = bundle_layout_problem(*entries)) {
        row.verdict = *problem;
        return row;
      }
      // Decided by the caller through the request, so that these checks run only where codesign
      // and spctl can be expected.
      if (request.system_bundle_checks) {
        if (auto verdict = system_bundle_verdict(kept_archive->path, bundle, request); !verdict.empty()) {
          row.verdict = verdict;
          return row;
        }
      }
    }
  }
  row.passed = true;
  row.verdict = "ok";
  return row;
}

}  // namespace

// codesign and spctl belong to macOS, so on other systems the check ends with the archive's
// layout.
bool system_checks_bundles() { return platform::this_machine().system == platform::OperatingSystem::Mac; }

bool CheckReport::passed() const {
  for (const CheckRow& row : rows) {
    if (!row.passed) return false;
  }
  // A report without rows does not count as passed, since nothing was checked.
  return !rows.empty();
}

Result<CheckReport> check_release(const net::HttpClient& client, const CheckRequest& request) {
  auto read_brand = read_branding_if_given(request.branding);
  if (!read_brand) return std::unexpected(read_brand.error());
  const std::optional<install::AppInfo>& branding = *read_brand;
  std::optional<std::string> app_id = request.app_id;
  // An id given with --app-id wins over the brand's. With neither, broken_rule compares no id.
  if (!app_id && branding) app_id = branding->app_id;
  std::optional<parser::FeedTrust> trust;
  if (request.public_key) {
    // The keys are read here only to report a bad --public-key before any request is made; trust
    // is built from the same text.
    auto keys = util::read_public_keys(*request.public_key);
    if (!keys) return fail("--public-key: " + keys.error().message);
    if (keys->empty()) return fail("--public-key needs a key");
    trust.emplace(*request.public_key);
  }

  CheckReport report;
  CheckRow feed_row{request.feed_url, "-", "-", "-", false, ""};
  // Ends the check with the feed's row as the only one. The caller gets a normal report that did
  // not pass, not an error.
  auto finish_feed_row = [&](std::string verdict) -> Result<CheckReport> {
    feed_row.verdict = std::move(verdict);
    report.rows.push_back(feed_row);
    return report;
  };
  auto feed = fetch_small(client, request.feed_url);
  if (!feed) return finish_feed_row(feed.error().message);
  if (feed->head.status != 200) return finish_feed_row(status_problem(feed->head.status));
  feed_row.size = std::to_string(feed->body.size());
  // The signature covers the exact bytes received, so it is checked on the raw body before the
  // feed is parsed. Without a key the digest column keeps its dash.
  if (trust) {
    if (std::string problem = signature_problem(*trust, client, request.feed_url, feed->body); !problem.empty()) {
      return finish_feed_row(problem);
    }
    feed_row.digest = "signed";
  }
  auto config = read_published_feed(feed->body, feed->head.header("Content-Type"), request.feed_url);
  if (!config) return finish_feed_row("the installer cannot read the feed: " + config.error().message);
  // Passing whether a key was given makes a missing component digest an error only for a signed
  // release.
  if (std::string problem = broken_rule(*config, app_id, trust.has_value(), request.now); !problem.empty()) {
    return finish_feed_row(problem);
  }
  feed_row.passed = true;
  feed_row.verdict = "ok";
  report.rows.push_back(feed_row);

  // A bad copy adds a failed row but does not stop the files below from being checked.
  if (branding) {
    // The two parts are joined as they are, so config_server must not end in a slash; check in
    // main.cpp removes any.
    const std::string copy_url = request.config_server + configuration_server_path(*branding);
    CheckRow copy_row{copy_url, "-", "-", "-", false, ""};
    auto copy = fetch_small(client, copy_url);
    if (!copy) {
      copy_row.verdict = copy.error().message;
    } else if (copy->head.status != 200) {
      copy_row.verdict = status_problem(copy->head.status);
    } else if (copy->body != feed->body) {
      // Compared byte for byte, so even a difference in white space fails the row.
      copy_row.verdict = "the configuration server's copy differs from the feed";
    } else if (std::string problem = trust ? signature_problem(*trust, client, copy_url, copy->body) : ""; !problem.empty()) {
      // Keyed installers fall back to this copy, and read it only with its own signature.
      copy_row.verdict = problem;
    } else {
      copy_row.size = std::to_string(copy->body.size());
      copy_row.digest = "same";
      copy_row.passed = true;
      copy_row.verdict = "ok";
    }
    report.rows.push_back(copy_row);
  }

  std::vector<Published> published;
  // Every file is a product archive for some machine, so each must hold the brand's bundle.
  // Each mirror is a row of its own: the installer may take any file from any of them.
  for (const parser::FileEntry& file : config->files) {
    // The query carries the release's version: for 2.1.0 the address ends in "?t=2.1.0".
    // Components below use their own version instead, which may differ from the release's.
    published.push_back(Published{file.url, file.url + "?t=" + config->version, file.size, file.sha512, true});
    for (const auto& mirror : file.mirrors)
      published.push_back(Published{mirror, mirror + "?t=" + config->version, file.size, file.sha512, true});
  }
  for (const parser::Component& component : config->componments) {
    published.push_back(
        Published{component.url, component.url + "?t=" + component.version, component.size, component.md5, false});
    for (const auto& mirror : component.mirrors) {
      published.push_back(Published{mirror, mirror + "?t=" + component.version, component.size, component.md5, false});
    }
  }
  // Rows keep the feed's order, each file followed by its mirrors, and the components after all
  // files.
  for (const Published& file : published) report.rows.push_back(check_published(client, file, request, branding));
  return report;
}

std::string format_report(const CheckReport& report) {
  // 7 is the length of the heading "address"; a longer address widens the column.
  std::size_t width = 7;
  for (const CheckRow& row : report.rows) width = std::max(width, row.address.size());
  std::string text;
  auto line = [&](const std::string& address, const std::string& size, const std::string& ranges, const std::string& digest,
                  const std::string& verdict) {
    char buffer[64];
    // width is at least as long as every address printed, so the subtraction cannot wrap below
    // zero. A text passed to line must be counted in width first.
    text += address + std::string(width - address.size() + 2, ' ');
    // The three columns with their gaps take 31 characters when the values fit. A longer size,
    // which can come from a server's header, is cut at 63 and cannot overrun the buffer. The
    // address and verdict are appended outside it and may have any length.
    std::snprintf(buffer, sizeof buffer, "%12s  %-6s  %-7s  ", size.c_str(), ranges.c_str(), digest.c_str());
    text += buffer + verdict + "\n";
  };
  line("address", "size", "ranges", "digest", "verdict");
  for (const CheckRow& row : report.rows)
    line(row.address, row.size, row.ranges, row.digest, row.passed ? "ok" : "FAIL: " + row.verdict);
  return text;
}

}  // namespace loftwise::release
