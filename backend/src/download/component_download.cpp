#include "download/component_download.hpp"

#include <stdexcept>
#include <system_error>

#include "net/http_client.hpp"
#include "download/cache_file.hpp"
#include "download/file_name.hpp"
#include "download/partial_record.hpp"
#include "feed/feed_retrieval.hpp"
#include "download/digest.hpp"
#include "util/logging.hpp"
#include "util/text.hpp"

namespace loftwise::download {

Result<std::filesystem::path> component_download_folder(const std::filesystem::path& download_directory,
                                                        const std::string& role) {
  // The feed reader refuses such roles already; the check stays here as well because this
  // is where the role becomes part of a path.
  if (std::string problem = parser::role_problem(role); !problem.empty()) return fail(problem);
  return download_directory / role;
}

std::string digest_like(const std::string& expected, const std::filesystem::path& file) {
  auto computed = expected.size() == 32 ? util::calc_md5(file, false) : util::calc_sha512(file, true);
  return computed ? *computed : std::string();
}

namespace {

// One attempt's file: the component's own folder, created as needed, then the download.
Result<std::string> download_attempt(const parser::Component& component, const std::string& fetch_url,
                                     const std::string& download_directory, const net::HttpClient& client,
                                     const util::Sender<download::ProgressUpdate>& progress, download::FileDownloadReport& report,
                                     const std::stop_token& stop, const std::shared_ptr<MirrorSet>& mirrors) {
  auto folder = component_download_folder(download_directory, component.role);
  if (!folder) return std::unexpected(folder.error());
  // The role's folder, like the cache folder, is a real folder of ours: a link planted in its
  // place would lead the file elsewhere, whatever the file's own open refuses.
  auto created = download::make_cache_folder(*folder);
  if (!created) return std::unexpected(created.error());
  return download::download_file(component.role, fetch_url, folder->string(), client, {}, progress, component.size, &report, stop,
                                 mirrors);
}

// A file of an earlier run that is already what the feed announces: complete (no record of
// missing bytes beside it), of the feed's size when it gives one, and of its digest. An
// unverified component is never taken from the cache, as nothing could tell it is the one.
std::optional<std::filesystem::path> verified_file_in_cache(const parser::Component& component, const std::string& fetch_url,
                                                            const std::string& download_directory) {
  if (component.md5.empty()) return std::nullopt;
  auto folder = component_download_folder(download_directory, component.role);
  auto name = download::get_file_name(fetch_url);
  if (!folder || !name || name->empty()) return std::nullopt;
  auto file = *folder / *name;
  std::error_code error;
  if (!download::is_plain_file(file)) return std::nullopt;
  if (std::filesystem::exists(std::filesystem::symlink_status(download::partial_record_path(file), error))) return std::nullopt;
  auto size = std::filesystem::file_size(file, error);
  if (error || (component.size != 0 && size != component.size)) return std::nullopt;
  if (digest_like(component.md5, file) != component.md5) return std::nullopt;
  return file;
}

}  // namespace

LocalComponent download_componment(const parser::Component& component, const std::string& download_directory,
                                   const std::string& alternate_feed_location,
                                   const util::Sender<download::ProgressUpdate>& progress, const std::stop_token& stop,
                                   const parser::FeedRules& feed_rules, std::shared_ptr<net::ConnectionPool> pool) {
  LocalComponent record{component.role, component.version, component.size, component.md5, std::nullopt};
  std::string previous_digest;
  logging::root().info("start download component {} {}, url: {} md5: {}", component.role, component.version, component.url,
                       component.md5);

  if (auto cached = verified_file_in_cache(component, component.url + "?t=" + component.version, download_directory)) {
    logging::root().info("reuse {} {}", component.role, util::quoted(cached->string()));
    std::error_code ignored;
    // Counted as done at once, so that the progress shows it.
    std::uint64_t size = std::filesystem::file_size(*cached, ignored);
    (void)progress.send({component.role, size, size});
    record.path = cached->string();
    logging::root().info("end download component {}", component.role);
    return record;
  }

  // Why the latest attempt failed, for the error of a download that gives up.
  std::optional<Error> last_failure;
  auto client = net::create_http_client(component_download_timeout_seconds, std::move(pool));
  if (client) *client = client->cancelled_by(stop);
  if (!client) {
    logging::root().error("Failed to build request client: {}", client.error().text());
    last_failure = client.error();
  } else {
    // The file's own address, then the feed's mirrors, each with the same version query; the
    // attempts share the set, so a later attempt starts where the last one moved to.
    std::vector<std::string> addresses{component.url + "?t=" + component.version};
    for (const auto& mirror : component.mirrors) addresses.push_back(mirror + "?t=" + component.version);
    auto mirrors = std::make_shared<MirrorSet>(component.role, std::move(addresses));
    for (int attempt = 1; attempt <= component_download_attempts && !stop.stop_requested(); ++attempt) {
      logging::root().debug("try download {}/{} {}", attempt, component_download_attempts, component.role);
      // Plain concatenation, even after an existing query: the version defeats caches.
      std::string fetch_url = component.url + "?t=" + component.version;
      if (auto name = download::get_file_name(fetch_url); !name) throw std::runtime_error(name.error().text());

      download::FileDownloadReport report;
      auto local_path = download_attempt(component, fetch_url, download_directory, *client, progress, report, stop, mirrors);
      if (!local_path) {
        logging::root().error("Failed to download {}/{} {}: {}", attempt, component_download_attempts, component.url,
                              local_path.error().text());
        last_failure = local_path.error();
        continue;
      }
      if (stop.stop_requested()) break;  // what arrived may be cut short; no digest over it
      if (record.md5.empty()) {
        record.path = *local_path;
        break;
      }
      std::string computed = digest_like(record.md5, *local_path);
      if (computed == record.md5) {
        record.path = *local_path;
        break;
      }
      logging::root().info("{} md5 not match: {} != {}", component.role, computed, record.md5);
      last_failure =
          Error(ErrorKind::digest, std::string(record.md5.size() == 32 ? "MD5" : "SHA-512") + " of the downloaded file is " +
                                       (computed.empty() ? "unknown" : computed) + ", the feed gives " + record.md5);
      if (report.resumed) {
        // Bytes kept from an earlier attempt may be what is wrong: the next attempt fetches
        // the whole file again.
        std::error_code ignored;
        std::filesystem::remove(download::partial_record_path(*local_path), ignored);
        std::filesystem::remove(*local_path, ignored);
      }
      // Another address may hold the right file: the next attempt starts there. The fresh
      // digest is asked for only once the same wrong file came twice, from two addresses or
      // from the last one.
      (void)mirrors->move_past(mirrors->current(), "digest mismatch: " + (computed.empty() ? "unknown" : computed));
      if (!previous_digest.empty() && previous_digest == computed) {
        if (alternate_feed_location.empty()) {
          logging::root().info("{}: no alternate feed to ask for a fresh digest", component.role);
        } else {
          // The same wrong file twice: the feed's digest is probably stale, so ask the
          // configuration server's copy of the feed for this role's digest.
          auto alternate = parser::get_alternate_component(*client, alternate_feed_location, component.role, feed_rules);
          if (alternate) {
            logging::root().info("{} get md5 from alternate url: {}", component.role, alternate->md5);
            record.md5 = alternate->md5;
          } else {
            logging::root().error("get md5 from alternate url error");
            last_failure = last_failure->caused_by(
                alternate.error().within("get the digest of " + component.role + " from " + alternate_feed_location));
          }
        }
      } else {
        previous_digest = computed;
      }
    }
  }
  if (!record.path) {
    if (stop.stop_requested()) last_failure = Error(ErrorKind::cancelled, std::string(net::transfer_cancelled_text));
    record.failure =
        last_failure.value_or(Error("no attempt was made")).within("download " + component.role + " from " + component.url);
  }
  logging::root().info("end download component {}", component.role);
  return record;
}

}  // namespace loftwise::download
