#include "release/release_check.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "feed/feed.hpp"
#include "feed/feed_retrieval.hpp"
#include "feed/feed_signature.hpp"
#include "feed/release_version.hpp"
#include "feed/yaml_tree.hpp"
#include "install/extraction.hpp"
#include "release/branding.hpp"
#include "release/release_feed.hpp"
#include "util/base64.hpp"
#include "util/process.hpp"

namespace loftwise::release {
namespace {

// The keys of a feed that the installer's reader skips today but a keyed installer acts on.
struct FeedRules {
  std::optional<std::string> app_id;
  std::optional<std::string> expires;
  std::optional<std::string> minimum_system_version;
  std::vector<std::optional<std::string>> file_architectures;  // per entry of files
};

Result<std::string> scalar_text(const parser::YamlNode& node, const std::string& key) {
  if (node.kind() != parser::YamlKind::scalar) return fail("the key " + key + " does not hold text");
  return std::string(node.scalar());
}

Result<FeedRules> read_feed_rules(std::string_view text) {
  auto tree = parser::read_first_yaml_document(text);
  if (!tree) return std::unexpected(tree.error());
  FeedRules rules;
  if (!tree->has_document() || tree->root().kind() != parser::YamlKind::mapping) return rules;
  const parser::YamlNode root = tree->root();
  for (std::size_t pair = 0; pair < root.size(); ++pair) {
    const std::string_view key = root.key(pair).scalar();
    const parser::YamlNode value = root.value(pair);
    std::optional<std::string>* target = key == "appId"                  ? &rules.app_id
                                         : key == "expires"              ? &rules.expires
                                         : key == "minimumSystemVersion" ? &rules.minimum_system_version
                                                                         : nullptr;
    if (target != nullptr) {
      auto read = scalar_text(value, std::string(key));
      if (!read) return std::unexpected(read.error());
      *target = std::move(*read);
    } else if (key == "files" && value.kind() == parser::YamlKind::sequence) {
      for (std::size_t index = 0; index < value.size(); ++index) {
        const parser::YamlNode entry = value.item(index);
        std::optional<std::string> architecture;
        for (std::size_t field = 0; entry.kind() == parser::YamlKind::mapping && field < entry.size(); ++field) {
          if (entry.key(field).scalar() != "arch") continue;
          auto read = scalar_text(entry.value(field), "arch");
          if (!read) return std::unexpected(read.error());
          architecture = std::move(*read);
        }
        rules.file_architectures.push_back(std::move(architecture));
      }
    }
  }
  return rules;
}

// Why the feed breaks a rule the installer applies to it ("" when it keeps them all).
std::string broken_rule(const parser::Config& config, const FeedRules& rules, const std::optional<std::string>& app_id,
                        bool signed_release, std::time_t now) {
  if (rules.expires) {
    auto expires = read_utc(*rules.expires);
    if (!expires) return "expires '" + *rules.expires + "' is no UTC time (YYYY-MM-DDTHH:MM:SSZ)";
    if (*expires <= now) return "the feed expired at " + *rules.expires;
  }
  if (app_id) {
    if (!rules.app_id) return "the feed names no appId; the installer's is " + *app_id;
    if (*rules.app_id != *app_id) return "appId " + *rules.app_id + ", the installer's is " + *app_id;
  }
  if (rules.minimum_system_version && !parser::read_release_version(*rules.minimum_system_version)) {
    return "minimumSystemVersion '" + *rules.minimum_system_version + "' is no version";
  }
  std::set<std::string, std::less<>> roles;
  for (std::size_t index = 0; index < config.componments.size(); ++index) {
    const std::string& role = config.componments[index].role;
    if (role == "installer") return "the role \"installer\" is the product archive's own; no component may take it";
    if (!roles.insert(role).second) return "the role \"" + role + "\" is taken already by another component";
    // A signed feed vouches for its archives only through their digests.
    if (signed_release && config.componments[index].md5.empty()) return "the component " + role + " has no digest";
  }
  std::set<std::string> architectures;
  for (std::size_t index = 0; index < config.files.size(); ++index) {
    std::string name;
    if (index < rules.file_architectures.size() && rules.file_architectures[index]) {
      name = *rules.file_architectures[index];
      if (!read_architecture(name)) return "arch '" + name + "' is none of x64, arm64, universal";
    } else {
      name = architecture_name(architecture_from_file_name(config.files[index].url));
    }
    if (!architectures.insert(name).second) return "two files for " + name;
  }
  return "";
}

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
  explicit DownloadDigest(const std::string& expected)
      : md5_(expected.size() == 32), context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    EVP_DigestInit_ex(context_.get(), md5_ ? EVP_md5() : EVP_sha512(), nullptr);
  }
  void add(std::span<const char> bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
  std::string finish() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
    if (!md5_) return util::encode_base64(std::span<const unsigned char>(digest.data(), length));
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int index = 0; index < length; ++index) {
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
Result<HttpResponse> fetch_small(const HttpClient& client, const std::string& url) {
  HttpResponse response;
  bool too_large = false;
  HttpTransfer transfer = client.get(
      url, {},
      [&](const HttpResponseHead& head) {
        response.head = head;
        return true;
      },
      [&](std::span<const char> bytes) {
        if (response.body.size() + bytes.size() > parser::largest_feed_bytes) {
          too_large = true;
          return false;
        }
        response.body.append(bytes.data(), bytes.size());
        return true;
      });
  if (too_large) return fail(url + " answers more than a feed can be");
  if (transfer.error) return fail(transfer.error->message);
  if (!transfer.head) return fail("no answer from " + url);
  return response;
}

// Why the signature beside a feed does not vouch for it under the given keys ("" when it does).
std::string signature_problem(const parser::FeedTrust& trust, const HttpClient& client, const std::string& feed_url,
                              const std::string& feed_bytes) {
  const std::string where = parser::signature_location(feed_url);
  std::optional<parser::SignatureAnswer> answer;
  if (auto signature = fetch_small(client, where)) answer = parser::SignatureAnswer{signature->head.status, signature->body};
  auto checked = trust.check(feed_bytes, where, answer);
  return checked ? "" : checked.error().message;
}

// Whether the archive holds the bundle at its top, as the installer unpacks it.
Result<bool> archive_holds_bundle(const std::filesystem::path& archive, const std::string& bundle) {
  auto archiver = util::prepare_archiver();
  if (!archiver) return std::unexpected(archiver.error());
  auto outcome = util::run_process(archiver->string(), {"l", "-slt", "-ba", archive.string()});
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->exit_code != 0) return fail("7z cannot list the archive (exit code " + util::describe_exit_code(outcome->exit_code) + ")");
  std::istringstream lines(outcome->standard_output);
  for (std::string line; std::getline(lines, line);) {
    if (line == "Path = " + bundle || line.starts_with("Path = " + bundle + "/")) return true;
  }
  return false;
}

CheckRow check_published(const HttpClient& client, const Published& file, const CheckRequest& request,
                         const std::optional<AppInfo>& branding) {
  CheckRow row{file.fetch_url, "-", "-", "-", false, ""};
  std::optional<HttpResponseHead> head;
  HttpTransfer probe = client.get(
      file.fetch_url, {{"Range", "bytes=0-0"}},
      [&](const HttpResponseHead& arrived) {
        head = arrived;
        return false;
      },
      [](std::span<const char>) { return true; });
  if (!head) {
    row.verdict = probe.error ? probe.error->message : "no answer";
    return row;
  }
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
    const bool keep = file.is_product && branding && !branding->name.empty();
    std::filesystem::path kept;
    std::ofstream kept_file;
    if (keep) {
      kept = std::filesystem::temp_directory_path() / ("loftwise-release-check-" + std::to_string(::getpid()) + ".archive");
      kept_file.open(kept, std::ios::binary | std::ios::trunc);
    }
    std::optional<long> status;
    std::uint64_t received = 0;
    HttpTransfer download = client.get(
        file.fetch_url, {},
        [&](const HttpResponseHead& arrived) {
          status = arrived.status;
          return arrived.status == 200;
        },
        [&](std::span<const char> bytes) {
          digest.add(bytes);
          received += bytes.size();
          if (keep) kept_file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
          return true;
        });
    kept_file.close();
    auto forget = [&] {
      std::error_code ignored;
      if (keep) std::filesystem::remove(kept, ignored);
    };
    if (download.error || status != 200) {
      forget();
      row.verdict = download.error ? download.error->message : status_problem(status.value_or(0));
      return row;
    }
    if (received != file.size) {
      forget();
      row.verdict = "size " + std::to_string(received) + " downloaded, the feed says " + std::to_string(file.size);
      return row;
    }
    if (!file.digest.empty()) {
      row.digest = digest.finish() == file.digest ? "same" : "differs";
      if (row.digest == "differs") {
        forget();
        row.verdict = "digest differs";
        return row;
      }
    }
    if (keep) {
      const std::string bundle = branding->name + ".app";
      auto holds = archive_holds_bundle(kept, bundle);
      forget();
      if (!holds || !*holds) {
        row.verdict = holds ? "the archive holds no " + bundle : holds.error().message;
        return row;
      }
    }
  }
  row.passed = true;
  row.verdict = "ok";
  return row;
}

}  // namespace

bool CheckReport::passed() const {
  for (const CheckRow& row : rows) {
    if (!row.passed) return false;
  }
  return !rows.empty();
}

Result<CheckReport> check_release(const HttpClient& client, const CheckRequest& request) {
  std::optional<AppInfo> branding;
  if (request.branding) {
    auto read = read_branding(*request.branding);
    if (!read) return std::unexpected(read.error());
    branding = std::move(*read);
  }
  std::optional<std::string> app_id = request.app_id;
  if (!app_id && branding) app_id = branding->app_id;
  std::optional<parser::FeedTrust> trust;
  if (request.public_key) {
    auto keys = util::read_public_keys(*request.public_key);
    if (!keys) return fail("--public-key: " + keys.error().message);
    if (keys->empty()) return fail("--public-key needs a key");
    trust.emplace(*request.public_key);
  }

  CheckReport report;
  CheckRow feed_row{request.feed_url, "-", "-", "-", false, ""};
  auto finish_feed_row = [&](std::string verdict) -> Result<CheckReport> {
    feed_row.verdict = std::move(verdict);
    report.rows.push_back(feed_row);
    return report;
  };
  auto feed = fetch_small(client, request.feed_url);
  if (!feed) return finish_feed_row(feed.error().message);
  if (feed->head.status != 200) return finish_feed_row(status_problem(feed->head.status));
  feed_row.size = std::to_string(feed->body.size());
  if (trust) {
    if (std::string problem = signature_problem(*trust, client, request.feed_url, feed->body); !problem.empty()) {
      return finish_feed_row(problem);
    }
    feed_row.digest = "signed";
  }
  auto config = read_published_feed(feed->body, feed->head.header("Content-Type"), request.feed_url);
  if (!config) return finish_feed_row("the installer cannot read the feed: " + config.error().message);
  auto rules = read_feed_rules(feed->body);
  if (!rules) return finish_feed_row("the installer cannot read the feed: " + rules.error().message);
  if (std::string problem = broken_rule(*config, *rules, app_id, trust.has_value(), request.now); !problem.empty()) {
    return finish_feed_row(problem);
  }
  feed_row.passed = true;
  feed_row.verdict = "ok";
  report.rows.push_back(feed_row);

  if (branding) {
    const std::string copy_url = request.config_server + configuration_server_path(*branding);
    CheckRow copy_row{copy_url, "-", "-", "-", false, ""};
    auto copy = fetch_small(client, copy_url);
    if (!copy) {
      copy_row.verdict = copy.error().message;
    } else if (copy->head.status != 200) {
      copy_row.verdict = status_problem(copy->head.status);
    } else if (copy->body != feed->body) {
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
  for (const parser::FileEntry& file : config->files) {
    published.push_back(Published{file.url, file.url + "?t=" + config->version, file.size, file.sha512, true});
  }
  for (const parser::Component& component : config->componments) {
    published.push_back(Published{component.url, component.url + "?t=" + component.version, component.size, component.md5, false});
  }
  for (const Published& file : published) report.rows.push_back(check_published(client, file, request, branding));
  return report;
}

std::string format_report(const CheckReport& report) {
  std::size_t width = 7;
  for (const CheckRow& row : report.rows) width = std::max(width, row.address.size());
  std::string text;
  auto line = [&](const std::string& address, const std::string& size, const std::string& ranges, const std::string& digest,
                  const std::string& verdict) {
    char buffer[64];
    text += address + std::string(width - address.size() + 2, ' ');
    std::snprintf(buffer, sizeof buffer, "%12s  %-6s  %-7s  ", size.c_str(), ranges.c_str(), digest.c_str());
    text += buffer + verdict + "\n";
  };
  line("address", "size", "ranges", "digest", "verdict");
  for (const CheckRow& row : report.rows) line(row.address, row.size, row.ranges, row.digest, row.passed ? "ok" : "FAIL: " + row.verdict);
  return text;
}

}  // namespace loftwise::release
