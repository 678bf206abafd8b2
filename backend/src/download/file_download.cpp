#include "download/file_download.hpp"

#include <charconv>
#include <filesystem>
#include <utility>

#include "download/file_name.hpp"
#include "download/segmented_download.hpp"
#include "util/logging.hpp"
#include "util/task.hpp"
#include "util/text.hpp"

namespace loftwise::download {

namespace {

constexpr std::string_view download_error = "download error";

// What the probe learned: the size (-1 refused), or nothing when no answer came.
std::optional<std::int64_t> probe_size(const HttpClient& client, const std::string& url, const HttpHeaders& headers) {
  for (std::uint32_t attempts = 0; attempts < size_probe_attempts;) {
    std::optional<std::int64_t> size;
    // Only the head matters; stopping there spares the server sending the whole file.
    client.get(
        url, headers,
        [&size](const HttpResponseHead& head) {
          size = size_from_probe_answer(head);
          return false;
        },
        nullptr);
    if (size) return size;
    ++attempts;
    logging::download().debug("get total size error {}, retries: {}", url, attempts);
  }
  return std::nullopt;
}

}  // namespace

std::int64_t size_from_probe_answer(const HttpResponseHead& head) {
  if (head.status < 200 || head.status > 299) return -1;
  auto length = head.header("Content-Length");
  if (!length) return 0;
  std::int64_t size = 0;
  const char* first = length->data();
  const char* last = first + length->size();
  auto [end, error] = std::from_chars(first, last, size);
  if (error != std::errc() || end != last || first == last) return 0;
  return size;
}

Result<std::string> download_file(const std::string& tag, const std::string& url, const std::string& directory,
                                  const HttpClient& client, const HttpHeaders& headers,
                                  const util::Sender<ProgressUpdate>& progress, std::uint64_t expected_size) {
  auto name = get_file_name(url);
  if (!name) return std::unexpected(name.error());
  std::string path = (std::filesystem::path(directory) / *name).string();
  logging::download().info("start download {} to {}", tag, util::quoted(path));

  auto size = probe_size(client, url, headers);
  if (!size || *size < 0) return fail(std::string(download_error));
  const auto probed_size = static_cast<std::uint64_t>(*size);
  // A server that claims another size than the feed is not serving the file the feed
  // means: taking its word would plan ranges far past the real end (sparse gigabytes for a
  // lying Content-Length) and read all of that for the digest.
  if (expected_size != 0 && probed_size != 0 && probed_size != expected_size) {
    return fail("size mismatch: the server announces " + std::to_string(probed_size) + " bytes for " + url +
                ", the feed " + std::to_string(expected_size));
  }
  const std::uint64_t file_size = expected_size != 0 ? expected_size : probed_size;

  auto [counts, received_counts] = util::make_channel<std::uint64_t>(chunk_count_capacity);
  auto task = util::spawn([url, headers, path, client, counts = std::move(counts), probed_size, file_size]() mutable {
    return download_file_concurrent(url, headers, path, client, std::move(counts), probed_size,
                                    file_size != 0 ? std::optional(file_size) : std::nullopt);
  });

  std::uint64_t downloaded = 0;
  while (auto count = received_counts.receive()) {
    downloaded += *count;
    if (auto sent = progress.send({tag, downloaded}); !sent) {
      // Nobody listens any more. The download runs on by itself; its parts stop at their
      // next chunk, since their counts have no receiver either once this returns.
      util::spawn_detached([task = std::move(task)]() mutable { task.wait(); });
      return std::unexpected(sent.error());
    }
  }

  // Its own error (say, the file could not be created) shows in the check below.
  if (auto finished = util::join(task); !finished) return std::unexpected(finished.error());

  // Only a file counts: a URL ending in "/" gives the folder itself as the local path, and
  // a folder that was there before is no download.
  std::error_code unreadable;
  if (!std::filesystem::is_regular_file(std::filesystem::status(path, unreadable))) return fail(std::string(download_error));
  // A range given up, or a body that ended early, leaves a file of the wrong size: no
  // digest needs to read it to know it is not the file.
  if (file_size != 0) {
    std::uint64_t on_disk = std::filesystem::file_size(path, unreadable);
    if (unreadable) return fail(std::string(download_error));
    if (on_disk != file_size) {
      return fail("incomplete download: " + util::quoted(path) + " holds " + std::to_string(on_disk) + " of " +
                  std::to_string(file_size) + " bytes");
    }
  }
  return path;
}

}  // namespace loftwise::download
