/*
 * Makes the feed an installer reads to find a release, and extends the expiry of a signed one.
 * Writing a release first refuses what it can without reading an archive, then hashes the files,
 * composes the feed text beside a record of what it should mean, reads the text back against that
 * record, signs it if there is a key, and puts it in the output folder. Renewing checks the
 * signature already there, swaps the expiry line, signs the new text and places it the same way.
 * Both change the published files in one last step, so an earlier refusal leaves them as they
 * were. The archives are only read; the result lists where each piece has to be copied.
 */
#include "release/release_feed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "download/digest.hpp"
#include "feed/feed.hpp"
#include "feed/feed_retrieval.hpp"
#include "feed/feed_rules.hpp"
#include "feed/product_choice.hpp"
#include "feed/release_version.hpp"
#include "net/charset.hpp"
#include "net/url.hpp"
#include "release/archive_layout.hpp"
#include "release/branding.hpp"
#include "sign/signing_commands.hpp"
#include "util/ed25519.hpp"

namespace loftwise::release {
namespace {

// The feed's name inside the output folder and in its published address; the signature's name is
// this one with the suffix appended, so the two stay paired.
std::string feed_file() { return std::string(feed_file_name); }
std::string signature_file() { return std::string(feed_file_name) + std::string(signature_suffix); }

// Times in the installer's one form, so that the expiry written is the expiry it reads.
std::string utc_text(std::time_t time) { return parser::utc_time_text(std::chrono::system_clock::from_time_t(time)); }

// A file worth publishing: there, a regular file, and not empty (an empty archive is always
// a packaging step that failed).
Result<std::uint64_t> publishable_size(const std::filesystem::path& file) {
  struct stat status {};
  // stat follows links, so a link to a regular file passes, while a folder or a dangling link is
  // refused. The read permission is checked below as well, so that an unreadable archive is
  // reported before the hashing starts.
  if (::stat(file.c_str(), &status) != 0) return fail(file.string() + ": " + std::strerror(errno));
  if (!S_ISREG(status.st_mode)) return fail(file.string() + " is not a file");
  if (status.st_size == 0) return fail(file.string() + " is empty");
  if (::access(file.c_str(), R_OK) != 0) return fail(file.string() + ": " + std::strerror(errno));
  return static_cast<std::uint64_t>(status.st_size);
}

// One file to hash, with the digests wanted from it. A worker writes its answer into the job
// itself, so results stay in the order the jobs were listed.
struct DigestJob {
  std::filesystem::path file;
  bool md5 = false;
  bool sha512 = false;
  // Starts as a failure, so a job that never ran is reported as an error and cannot pass for a
  // digest.
  Result<util::FileDigests> result = fail("not digested");
};

// Every file read once, two at a time: hashing is what bounds the time, and the machines a
// release is made on have at least two cores.
void digest_side_by_side(std::vector<DigestJob>& jobs) {
  // hardware_concurrency may answer 0 when it does not know, hence the floor of 2. Five files on
  // eight cores get five workers, twenty files get eight, and a single file gets one, which is the
  // calling thread.
  const std::size_t workers = std::min<std::size_t>(jobs.size(), std::max(2u, std::thread::hardware_concurrency()));
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // The atomic increment hands each index to exactly one worker, so no two threads write the
    // same result and no lock is needed. This holds only while the vector is not resized during
    // the run.
    for (std::size_t index = next++; index < jobs.size(); index = next++) {
      jobs[index].result = util::compute_file_digests(jobs[index].file, jobs[index].md5, jobs[index].sha512);
    }
  };
  // std::thread joined by hand rather than std::jthread, which the libc++ of Mac toolchains
  // lacks; no exception escapes `work`, so every thread is joined here.
  std::vector<std::thread> threads;
  // Counts from 1 because the calling thread is a worker too: it runs the same loop below before
  // it joins the others.
  for (std::size_t worker = 1; worker < workers; ++worker) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();
}

// Where the release's feed will be fetched from: the branding's feed address when there is
// one, else beside the archives. Relative locations would resolve against it; ours are all
// absolute, but reading back against the real place is what the installer will do.
std::string feed_location(const std::string& base_url, const std::optional<install::AppInfo>& branding) {
  // A branding whose feed address is empty counts as having none. The fallback adds its own slash,
  // so base_url must arrive without one at its end, as write_release leaves it.
  if (branding && !branding->feed_url.empty()) return branding->feed_url;
  return base_url + "/" + feed_file();
}

// Puts the feed (and its signature, or no signature when the release is unsigned: a stale one
// would refuse the new feed) in place. The new files are written in a private folder beside
// their places first, under names nobody else can have prepared, and renamed into their
// places: a link planted at a place is replaced, never written through. A failing rename
// restores what was there.
Result<> put_in_place(const std::filesystem::path& out, const std::string& feed_text,
                      const std::optional<std::string>& signature_text) {
  std::error_code error;
  std::filesystem::create_directories(out, error);
  if (error) return fail("cannot make " + out.string() + ": " + error.message());
  const std::filesystem::path feed = out / feed_file();
  const std::filesystem::path signature = out / signature_file();
  // The folder is made beside the feed so that it shares its filesystem: a rename cannot cross
  // from one filesystem to another.
  auto folder = signing::PrivateFolder::beside(feed);
  if (!folder) return std::unexpected(folder.error());
  const std::filesystem::path new_feed = folder->path() / feed_file();
  const std::filesystem::path new_signature = folder->path() / signature_file();
  const std::filesystem::path old_signature = folder->path() / ("old" + std::string(signature_suffix));
  const mode_t mode = signing::mode_for_new_files();

  // Both new files are complete before anything published is touched. A full disk or a refused
  // write therefore ends here with the old feed and signature still in place.
  if (auto written = signing::write_new_file(new_feed, feed_text, mode); !written) return written;
  if (signature_text) {
    if (auto written = signing::write_new_file(new_signature, *signature_text, mode); !written) return written;
  }
  // What is at the signature's place, itself: a link there is kept aside and put back as the
  // link it is.
  const std::filesystem::file_status status = std::filesystem::symlink_status(signature, error);
  // A missing signature can be reported with an error code as well as the type not_found. That is
  // the ordinary first release, so only other errors stop the work.
  if (error && status.type() != std::filesystem::file_type::not_found) {
    return fail("cannot look at " + signature.string() + ": " + error.message());
  }
  // A code left over from the missing file must go: an unsigned release with no earlier signature
  // runs neither branch below, and the check after them would take the old code for a failed
  // write.
  error.clear();
  const bool had_signature = std::filesystem::exists(status);
  // A second hard link keeps the old signature reachable while it also stays at its place until
  // the next step replaces or removes it. If the link cannot be made, nothing has changed yet and
  // the release stops.
  if (had_signature && ::linkat(AT_FDCWD, signature.c_str(), AT_FDCWD, old_signature.c_str(), 0) != 0) {
    return fail("cannot keep " + signature.string() + " aside: " + std::strerror(errno));
  }
  // The signature changes first and the feed last, so a failure here leaves the old feed
  // untouched, and a failure of the feed's rename has only the signature to undo.
  if (signature_text) {
    std::filesystem::rename(new_signature, signature, error);
  } else if (had_signature) {
    std::filesystem::remove(signature, error);
  }
  if (error) return fail("cannot write " + signature.string() + ": " + error.message());
  std::filesystem::rename(new_feed, feed, error);
  if (error) {
    const std::string problem = "cannot write " + feed.string() + ": " + error.message();
    std::error_code ignored;
    // With an earlier signature, the copy kept aside goes back, whether it had been replaced or
    // removed. Without one, the new signature is taken away again. Errors of this undoing go to a
    // separate code, so the message names the rename that failed first.
    if (had_signature) {
      std::filesystem::rename(old_signature, signature, ignored);
    } else {
      std::filesystem::remove(signature, ignored);
    }
    return fail(problem);
  }
  return {};
}

// The written feed as the installer's reader sees it, compared with what was meant.
Result<> read_back(const std::string& feed_text, const std::string& location, const parser::Config& meant) {
  // No content type is passed because the text comes from memory and not from an HTTP answer.
  // Every url in the result is absolute, which is why the comparison can be made with the full
  // addresses in `meant`.
  auto read = read_published_feed(feed_text, std::nullopt, location);
  if (!read) return fail("the written feed does not read back: " + read.error().message);
  // Field by field rather than whole records: the reader may learn keys this tool writes
  // and reads itself, and those are not what is compared here.
  bool same = read->version == meant.version && read->files.size() == meant.files.size() &&
              read->componments.size() == meant.componments.size();
  // The counts were compared first, and `same` ends the loop at the first difference, so neither
  // list is indexed past its end. Keys not named in these comparisons, such as arch or
  // releaseDate, are not covered by them.
  for (std::size_t index = 0; same && index < meant.files.size(); ++index) {
    const auto& got = read->files[index];
    const auto& want = meant.files[index];
    same = got.url == want.url && got.sha512 == want.sha512 && got.size == want.size && got.mirrors == want.mirrors;
  }
  for (std::size_t index = 0; same && index < meant.componments.size(); ++index) {
    const auto& got = read->componments[index];
    const auto& want = meant.componments[index];
    same = got.role == want.role && got.version == want.version && got.url == want.url && got.md5 == want.md5 &&
           got.size == want.size && got.mirrors == want.mirrors;
  }
  if (!same) return fail("the written feed reads back differently from what was meant");
  return {};
}

// Keeps an unset variable apart from one set to an empty text; the caller decides what an empty
// one means.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

// Splits at the first '=' only, and only when the text before it is a known architecture name.
// ARCH=a=b.zip gives the path a=b.zip, while a file called my=app.zip is taken whole, with its
// architecture left open for write_release to work out.
ProductInput read_product_argument(std::string_view argument) {
  const std::size_t equals = argument.find('=');
  if (equals != std::string_view::npos) {
    if (auto architecture = platform::read_architecture_name(argument.substr(0, equals))) {
      return ProductInput{std::filesystem::path(std::string(argument.substr(equals + 1))), architecture};
    }
  }
  return ProductInput{std::filesystem::path(std::string(argument)), std::nullopt};
}

// Decodes the body by its content type, parses it and makes each file, component and mirror
// address absolute against `base`. One address that cannot be resolved fails the whole feed, so a
// caller never gets a mix of relative and absolute ones.
Result<parser::Config> read_published_feed(std::string_view body, std::optional<std::string_view> content_type,
                                           std::string_view base) {
  auto config = parser::read_config(net::decode_body(body, content_type));
  if (!config) return std::unexpected(config.error());
  // A feed can parse and still offer nothing to install, so an empty list is an error here and
  // callers may count on at least one file.
  if (config->files.empty()) return fail("the feed lists no files, so there is no product archive to install");
  auto make_absolute = [&](std::string& url) -> Result<> {
    auto absolute = parser::convert_to_absolute_url(base, url);
    if (!absolute) return std::unexpected(absolute.error());
    url = std::move(*absolute);
    return {};
  };
  for (parser::FileEntry& file : config->files) {
    if (auto made = make_absolute(file.url); !made) return std::unexpected(made.error());
    for (std::string& mirror : file.mirrors) {
      if (auto made = make_absolute(mirror); !made) return std::unexpected(made.error());
    }
  }
  for (parser::Component& component : config->componments) {
    if (auto made = make_absolute(component.url); !made) return std::unexpected(made.error());
    for (std::string& mirror : component.mirrors) {
      if (auto made = make_absolute(mirror); !made) return std::unexpected(made.error());
    }
  }
  return config;
}

// The real time and the reproducible build's time are kept apart: write_release dates the release
// by the second when it is set, but counts the expiry from the first.
ReleaseClock ReleaseClock::from_system() {
  ReleaseClock clock;
  clock.now = std::time(nullptr);
  if (auto epoch = environment("SOURCE_DATE_EPOCH"); epoch && !epoch->empty()) {
    char* end = nullptr;
    errno = 0;
    long long seconds = std::strtoll(epoch->c_str(), &end, 10);
    // The whole value has to be a number that fits and is not negative. "1700000000" is taken;
    // "1700000000x" stops at the x and is ignored without a message, as is an overflow, which
    // strtoll reports through errno. That is why errno is cleared before the call.
    if (errno == 0 && end != nullptr && *end == '\0' && seconds >= 0) clock.source_date_epoch = static_cast<std::time_t>(seconds);
  }
  return clock;
}

// Leaves only the characters RFC 3986 calls unreserved and writes every other byte as % and two
// hex digits: "My App.zip" becomes "My%20App.zip". It is meant for a single name, since a slash
// would turn into %2F.
std::string percent_encode_file_name(std::string_view name) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string encoded;
  // The bytes are read as unsigned char so that the shift below gives an index from 0 to 15; a
  // negative char from a UTF-8 name would index outside the digits.
  for (unsigned char byte : name) {
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-' ||
        byte == '.' || byte == '_' || byte == '~') {
      encoded.push_back(static_cast<char>(byte));
    } else {
      encoded.push_back('%');
      encoded.push_back(digits[byte >> 4]);
      encoded.push_back(digits[byte & 0x0f]);
    }
  }
  return encoded;
}

// Writes a YAML double-quoted scalar, in which a colon, a hash or a leading dash has no special
// meaning. A line break becomes \x0A, so a value cannot start a new key in the feed. Bytes from
// 0x80 up pass unchanged, which keeps UTF-8 text as it is.
std::string yaml_quoted(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string quoted = "\"";
  for (unsigned char byte : text) {
    if (byte == '"' || byte == '\\') {
      quoted.push_back('\\');
      quoted.push_back(static_cast<char>(byte));
    } else if (byte < 0x20 || byte == 0x7f) {
      quoted += "\\x";
      quoted.push_back(digits[byte >> 4]);
      quoted.push_back(digits[byte & 0x0f]);
    } else {
      quoted.push_back(static_cast<char>(byte));
    }
  }
  quoted.push_back('"');
  return quoted;
}

// Any problem is returned as a failure before the output folder is touched; things worth knowing
// that do not stop the release are gathered as warnings in the result.
Result<WrittenRelease> write_release(const FeedRequest& request, const ReleaseClock& clock) {
  WrittenRelease release;

  // ---- everything that can be refused without reading an archive ----
  auto version = parser::read_release_version(request.version);
  if (!version) {
    return fail("--version " + request.version +
                " is not a release version (numbers separated by dots, as 3.2.0 or 2.9.3-beta.2)");
  }
  // Trailing slashes go because each address is built as base, slash, file name: a base ending in
  // "/app//" is used as "/app". The mirrors below are trimmed alike, so that the search for
  // duplicates compares like with like.
  std::string base_url = request.base_url;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  auto parsed_base = net::parse_url(base_url);
  if (!parsed_base) return fail("--base-url " + request.base_url + " is not an absolute URL");
  if (parsed_base->scheme != "http" && parsed_base->scheme != "https") {
    return fail("--base-url " + request.base_url + " is not an http or https address");
  }
  // File names are appended to the end of this text, so after a query or a fragment they would
  // become part of it and not of the path.
  if (parsed_base->query || parsed_base->fragment)
    return fail("--base-url " + request.base_url + " carries a query or a fragment");
  if (parsed_base->scheme == "http") {
    release.warnings.push_back("--base-url " + base_url +
                               " is plain http: the archives travel unencrypted (their digests still protect them)");
  }
  std::vector<std::string> mirror_bases;
  for (std::string mirror : request.mirror_base_urls) {
    while (!mirror.empty() && mirror.back() == '/') mirror.pop_back();
    auto parsed = net::parse_url(mirror);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->query || parsed->fragment) {
      return fail("--mirror " + mirror + " is not an http or https address without a query or a fragment");
    }
    if (mirror == base_url || std::ranges::find(mirror_bases, mirror) != mirror_bases.end())
      return fail("--mirror " + mirror + " is given twice (or is the --base-url)");
    if (parsed->scheme == "http") {
      release.warnings.push_back("--mirror " + mirror +
                                 " is plain http: the archives travel unencrypted (their digests still protect them)");
    }
    mirror_bases.push_back(std::move(mirror));
  }
  if (request.products.empty()) return fail("a release needs at least one --product");
  if (request.expires_in_days && *request.expires_in_days == 0) return fail("--expires-in needs a number of days above 0");
  if (request.minimum_system_version && !parser::read_release_version(*request.minimum_system_version)) {
    return fail("--minimum-system-version " + *request.minimum_system_version + " is not a version such as 12.0");
  }

  auto read_brand = read_branding_if_given(request.branding);
  if (!read_brand) return std::unexpected(read_brand.error());
  // A reference into read_brand, which must therefore stay alive and unmoved until the function
  // ends.
  const std::optional<install::AppInfo>& branding = *read_brand;
  std::optional<std::string> app_id = request.app_id;
  // The branding's appId wins when none was given, and must equal the one given otherwise. The
  // check for an empty value comes after this, so it covers both sources.
  if (branding) {
    if (app_id && *app_id != branding->app_id) {
      return fail("--app-id " + *app_id + " differs from the branding's appId " + branding->app_id);
    }
    app_id = branding->app_id;
  }
  if (app_id && app_id->empty()) return fail("--app-id needs a value");

  std::optional<util::Ed25519PrivateKey> key;
  if (request.key_file) {
    if (!app_id) return fail("a signed release names its product: give --app-id or --branding with --key");
    auto read = util::Ed25519PrivateKey::read_signing_file(*request.key_file);
    if (!read) return fail("cannot use the key " + request.key_file->string() + ": " + read.error().message);
    key = std::move(*read);
    if (!request.expires_in_days) {
      // Without an expiry a signed feed stays valid forever: whoever keeps a copy can serve
      // this release again long after a newer one, and installers read it as the vendor's.
      release.warnings.emplace_back(
          "--key without --expires-in: this signed feed never expires; give --expires-in DAYS and renew it on a schedule");
    }
  }

  auto url_of = [&](const std::filesystem::path& file) {
    return base_url + "/" + percent_encode_file_name(file.filename().string());
  };
  // One address per mirror, in the order the mirrors were given, with the same encoded file name
  // as the main address.
  auto mirrors_of = [&](const std::filesystem::path& file) {
    std::vector<std::string> mirrors;
    mirrors.reserve(mirror_bases.size());
    for (const auto& mirror : mirror_bases) mirrors.push_back(mirror + "/" + percent_encode_file_name(file.filename().string()));
    return mirrors;
  };
  // Without mirrors the key is left out altogether. The four spaces line it up with the other keys
  // of a list entry, so this text can only follow such an entry's lines.
  auto mirrors_text = [](const std::vector<std::string>& mirrors) {
    std::string lines = mirrors.empty() ? "" : "    mirrors:\n";
    for (const auto& mirror : mirrors) lines += "      - " + yaml_quoted(mirror) + "\n";
    return lines;
  };
  std::map<platform::Architecture, std::filesystem::path> product_of_architecture;
  // Kept in the order of the products, because the feed text below looks up the architecture by
  // the product's index; the map beside it is sorted by architecture and only finds duplicates.
  std::vector<platform::Architecture> architectures;
  for (const ProductInput& product : request.products) {
    if (auto size = publishable_size(product.file); !size) return std::unexpected(size.error());
    // Without ARCH=, what the installer would take the published file for without an "arch" key.
    parser::FileEntry as_published;
    as_published.url = url_of(product.file);
    const platform::Architecture architecture = product.architecture.value_or(parser::file_architecture(as_published));
    // emplace leaves an existing entry alone, so on a clash `place` still holds the first file and
    // the message can name both.
    auto [place, added] = product_of_architecture.emplace(architecture, product.file);
    if (!added) {
      return fail("two products for " + std::string(platform::architecture_name(architecture)) + ": " + place->second.string() +
                  " and " + product.file.string());
    }
    architectures.push_back(architecture);
  }
  std::set<std::string, std::less<>> roles;
  for (const ComponentInput& component : request.components) {
    // An empty answer means the role is acceptable; otherwise the text is the reason, in the
    // installer's own terms.
    if (std::string problem = parser::role_problem(component.role); !problem.empty()) {
      return fail("the component role '" + component.role + "' is refused by the installer: " + problem);
    }
    if (component.role == "installer") {
      return fail("the component role 'installer' is the product archive's own; give the product with --product");
    }
    if (!roles.insert(component.role).second) return fail("the component role '" + component.role + "' is given twice");
    if (component.version.empty()) return fail("the component " + component.role + " has an empty version");
    if (auto size = publishable_size(component.file); !size) return std::unexpected(size.error());
  }

  const std::filesystem::path existing = request.out / feed_file();
  std::error_code error;
  if (std::filesystem::exists(existing, error)) {
    // The existing feed is read even with allow_older, so one whose bytes cannot be read at all
    // still stops the release. What allow_older lifts is the need for it to parse and to be older.
    auto bytes = signing::read_whole_file(existing);
    if (!bytes) return std::unexpected(bytes.error());
    auto current = parser::read_config(*bytes);
    std::optional<parser::ReleaseVersion> current_version;
    if (current) current_version = parser::read_release_version(current->version);
    if (!request.allow_older) {
      if (!current)
        return fail(existing.string() + " cannot be read (" + current.error().message + "); give --allow-older to replace it");
      if (!current_version) {
        return fail(existing.string() + " has the version '" + current->version +
                    "', which cannot be ordered; give --allow-older to replace it");
      }
      // Only a strictly newer version passes: publishing 3.2.0 over 3.2.0 is refused just like
      // 3.1.0 over 3.2.0.
      if (parser::compare_release_versions(*version, *current_version) != std::strong_ordering::greater) {
        return fail("--version " + request.version + " is not newer than " + current->version + " in " + existing.string() +
                    "; give --allow-older to publish it anyway");
      }
    }
  }

  // ---- one read of every archive ----
  std::vector<DigestJob> jobs;
  // Products come first and components after them, and the feed below finds its digests by that
  // position: with two products, the first component is job 2. A change of order here has to be
  // made there too.
  jobs.reserve(request.products.size() + request.components.size());
  for (const ProductInput& product : request.products) jobs.push_back(DigestJob{product.file, false, true});
  for (const ComponentInput& component : request.components) {
    // A signed release rests on SHA-512 alone; MD5 only where nothing is signed anyway.
    jobs.push_back(DigestJob{component.file, !key, key.has_value()});
  }
  digest_side_by_side(jobs);
  // The size is looked at again because a file may have changed since the first check. The feed
  // uses this size, which was taken with the digest, and not the earlier one.
  for (const DigestJob& job : jobs) {
    if (!job.result) return fail("cannot read " + job.file.string() + ": " + job.result.error().message);
    if (job.result->size == 0) return fail(job.file.string() + " is empty");
  }
  // A product archive that lost its frameworks' links or carries Finder's metadata installs a
  // bundle whose signature no longer holds: macOS calls it damaged, and a Mac installer
  // refuses it. Better refused here than by every user's installer.
  for (const ProductInput& product : request.products) {
    auto entries = list_archive(product.file);
    // An archive that cannot be listed only gives a warning; one that can be listed and shows a
    // layout problem stops the release.
    if (!entries) {
      release.warnings.push_back("cannot look into " + product.file.string() + " (" + entries.error().message +
                                 "): its framework links and Finder files are not checked");
      continue;
    }
    if (auto problem = bundle_layout_problem(*entries)) return fail(product.file.string() + ": " + *problem);
  }

  // ---- the feed ----
  parser::Config meant;
  // `meant` is filled step by step with the text, and read_back compares the two later. A value
  // changed in one must be changed in the other, or every release is refused.
  meant.version = request.version;
  std::string text = "version: " + yaml_quoted(request.version) + "\nfiles:\n";
  for (std::size_t index = 0; index < request.products.size(); ++index) {
    const util::FileDigests& digests = *jobs[index].result;
    parser::FileEntry entry{url_of(request.products[index].file), *digests.sha512_base64, digests.size};
    entry.mirrors = mirrors_of(request.products[index].file);
    text += "  - url: " + yaml_quoted(entry.url) + "\n    sha512: " + yaml_quoted(entry.sha512) +
            "\n    size: " + std::to_string(entry.size) +
            "\n    arch: " + std::string(platform::architecture_name(architectures[index])) + "\n" + mirrors_text(entry.mirrors);
    meant.files.push_back(std::move(entry));
  }
  // The key is spelled as the reader's own field is. With no components an explicit empty list is
  // written, so the key is present in either case.
  text += request.components.empty() ? "componments: []\n" : "componments:\n";
  for (std::size_t index = 0; index < request.components.size(); ++index) {
    const ComponentInput& input = request.components[index];
    const util::FileDigests& digests = *jobs[request.products.size() + index].result;
    // The field called md5 carries the Base64 SHA-512 in a signed release and the hex MD5 in an
    // unsigned one, 88 characters against 32. The choice must match the digest requested for the
    // job above, since only that one was computed.
    parser::Component component{input.role,         input.version,
                                url_of(input.file), key ? *digests.sha512_base64 : *digests.md5_hex,
                                digests.size,       mirrors_of(input.file)};
    text += "  - role: " + yaml_quoted(component.role) + "\n    version: " + yaml_quoted(component.version) +
            "\n    url: " + yaml_quoted(component.url) + "\n    md5: " + yaml_quoted(component.md5) +
            "\n    size: " + std::to_string(component.size) + "\n" + mirrors_text(component.mirrors);
    meant.componments.push_back(std::move(component));
  }
  // A reproducible build's date is used when there is one, so that the same inputs give the same
  // releaseDate on each run.
  text += "releaseDate: " + yaml_quoted(utc_text(clock.source_date_epoch.value_or(clock.now))) + "\n";
  if (app_id) text += "appId: " + yaml_quoted(*app_id) + "\n";
  if (request.minimum_system_version) text += "minimumSystemVersion: " + yaml_quoted(*request.minimum_system_version) + "\n";
  if (request.expires_in_days) {
    // Always the real clock: an expiry counted from a reproducible build's date would be stale
    // the day it is published.
    text += "expires: " + yaml_quoted(utc_text(clock.now + static_cast<std::time_t>(*request.expires_in_days) * 86400)) + "\n";
  }

  const std::string location = feed_location(base_url, branding);
  // Comes before signing and writing, so a text the reader would take differently is neither
  // signed nor published.
  if (auto read = read_back(text, location, meant); !read) return std::unexpected(read.error());

  std::optional<std::string> signature;
  if (key) {
    // The signature covers the exact bytes of `text`, so nothing may be added to or changed in it
    // from here on.
    auto signed_text = signing::signature_file_text(*key, text);
    if (!signed_text) return fail("cannot sign the feed: " + signed_text.error().message);
    signature = std::move(*signed_text);
  }
  if (auto placed = put_in_place(request.out, text, signature); !placed) return std::unexpected(placed.error());

  // ---- where each piece goes ----
  for (std::size_t index = 0; index < request.products.size(); ++index) {
    release.placement.push_back(request.products[index].file.string() + " -> " + meant.files[index].url);
    for (const auto& mirror : meant.files[index].mirrors)
      release.placement.push_back(request.products[index].file.string() + " -> " + mirror);
  }
  for (std::size_t index = 0; index < request.components.size(); ++index) {
    release.placement.push_back(request.components[index].file.string() + " -> " + meant.componments[index].url);
    for (const auto& mirror : meant.componments[index].mirrors)
      release.placement.push_back(request.components[index].file.string() + " -> " + mirror);
  }
  // Lists only what this run wrote: a signed release with a branding gives four lines, feed and
  // signature each going to the feed's address and to the configuration server.
  std::vector<std::filesystem::path> written{request.out / feed_file()};
  if (signature) written.push_back(request.out / signature_file());
  for (const auto& file : written) {
    const std::string suffix = file.filename() == signature_file() ? std::string(signature_suffix) : "";
    std::string placed = file.string();
    placed.append(" -> ").append(location).append(suffix);
    release.placement.push_back(std::move(placed));
    if (branding) {
      std::string copied = file.string();
      copied.append(" -> the configuration server's ").append(configuration_server_path(*branding)).append(suffix);
      release.placement.push_back(std::move(copied));
    }
  }
  release.feed_text = std::move(text);
  return release;
}

// Gives an already signed feed a later expiry without reading the archives. The old signature has
// to hold under one of the accepted public keys first, since signing again vouches for everything
// else the feed says.
Result<WrittenRelease> renew_release(const std::filesystem::path& out, std::uint32_t expires_in_days,
                                     const std::filesystem::path& key_file, const ReleaseClock& clock,
                                     const std::optional<std::filesystem::path>& previous_key_file) {
  if (expires_in_days == 0) return fail("--expires-in needs a number of days above 0");
  auto key = util::Ed25519PrivateKey::read_signing_file(key_file);
  if (!key) return fail("cannot use the key " + key_file.string() + ": " + key.error().message);
  // The signing key's own public half is always accepted, so repeated renewals need nothing more.
  // The previous key matters only for the first renewal after a change of keys, when the signature
  // in place is still the old one.
  std::vector<util::Ed25519PublicKey> trusted{key->public_key()};
  if (previous_key_file) {
    auto text = signing::read_whole_file(*previous_key_file);
    if (!text) return fail("--previous-key: " + text.error().message);
    auto previous = util::read_public_keys(*text);
    // The file's text stays out of the message: a private key given here by mistake would
    // otherwise end up on the terminal and in a scheduler's log.
    if (!previous || previous->empty()) {
      return fail("--previous-key " + previous_key_file->string() +
                  " holds no public key (Base64 of 32 bytes, as public-key prints it)");
    }
    trusted.insert(trusted.end(), previous->begin(), previous->end());
  }
  const std::filesystem::path feed = out / feed_file();
  auto bytes = signing::read_whole_file(feed);
  if (!bytes) return std::unexpected(bytes.error());

  const std::string refused = "refused to renew " + feed.string() + ": ";
  const std::filesystem::path signature_path = out / signature_file();
  std::error_code error;
  if (!std::filesystem::exists(signature_path, error)) {
    return fail(refused + "it has no signature " + signature_path.string() +
                " to check, and only a feed whose signature holds is signed again");
  }
  auto signature_text = signing::read_whole_file(signature_path);
  if (!signature_text) return fail(refused + signature_text.error().message);
  auto signature = util::read_signature(*signature_text);
  if (!signature) return fail(refused + signature_path.string() + " is " + signature.error().message);
  // Checked over the file's bytes as read, before they are parsed; one matching key is enough.
  const bool vouched = std::ranges::any_of(
      trusted, [&](const util::Ed25519PublicKey& public_key) { return util::verify_ed25519(*bytes, *signature, public_key); });
  if (!vouched) {
    return fail(refused + "its signature does not match under the public key of " + key_file.string() +
                (previous_key_file ? " nor under --previous-key " + previous_key_file->string()
                                   : " (changed after signing, or signed with another key: after a change of keys, give "
                                     "the old public key with --previous-key FILE)"));
  }
  if (auto read = parser::read_config(*bytes); !read) return fail(feed.string() + " cannot be read: " + read.error().message);

  // Counted from the present moment, not from the old expiry, so renewing early does not add up.
  // The cast comes before the multiplication: 50000 days are 4320000000 seconds, more than 32 bits
  // can hold.
  const std::string expires_line =
      "expires: " + yaml_quoted(utc_text(clock.now + static_cast<std::time_t>(expires_in_days) * 86400));
  std::string text;
  bool replaced = false;
  std::size_t start = 0;
  // The text is copied line by line rather than written anew from the parsed feed, which keeps
  // keys the parser does not know, their order and their spelling.
  while (start < bytes->size()) {
    std::size_t end = bytes->find('\n', start);
    std::string_view line(bytes->data() + start, (end == std::string::npos ? bytes->size() : end) - start);
    // Matches only at the start of a line, so an indented key of the same name inside an entry is
    // copied unchanged. A second match is refused, as it would leave unclear which expiry counts.
    if (line.starts_with("expires:")) {
      if (replaced) return fail(feed.string() + " holds the key expires twice");
      text += expires_line;
      replaced = true;
    } else {
      text += line;
    }
    // The last line has no line break, so none is added and the loop ends.
    if (end == std::string::npos) break;
    text += "\n";
    start = end + 1;
  }
  // A feed signed without an expiry gains one at its end. The line break is added first if the
  // text lacks one, or the key would run into the last line.
  if (!replaced) {
    if (!text.empty() && text.back() != '\n') text += "\n";
    text += expires_line + "\n";
  }
  // These bytes were parsed with success above, so `before` is used without a check; only the
  // edited text can fail. The version and the number of files and components must be the same in
  // both.
  auto before = parser::read_config(*bytes);
  auto after = parser::read_config(text);
  if (!after || after->version != before->version || after->files.size() != before->files.size() ||
      after->componments.size() != before->componments.size()) {
    return fail(feed.string() + ": renewing the expiry would change more than the expiry");
  }

  auto new_signature = signing::signature_file_text(*key, text);
  if (!new_signature) return fail("cannot sign the feed: " + new_signature.error().message);
  // A new signature is always passed here, so the old one is replaced together with the feed, or
  // put back if the feed's rename fails.
  if (auto placed = put_in_place(out, text, *new_signature); !placed) return std::unexpected(placed.error());
  WrittenRelease release;
  release.feed_text = std::move(text);
  release.placement.push_back(feed.string() + " -> where it was published, with " + feed.filename().string() +
                              std::string(signature_suffix));
  return release;
}

}  // namespace loftwise::release
