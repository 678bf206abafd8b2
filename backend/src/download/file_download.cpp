#include "download/file_download.hpp"

#include <charconv>
#include <filesystem>
#include <memory>
#include <utility>

#include "download/file_name.hpp"
#include "download/partial_record.hpp"
#include "download/segmented_download.hpp"
#include "util/logging.hpp"
#include "util/task.hpp"
#include "util/text.hpp"

namespace loftwise::download {

namespace {

constexpr std::string_view download_error = "download error";

// What the probe learned: the size (-1 refused) and the validators of the answer, or
// nothing when no answer came.
struct ProbeAnswer {
  std::int64_t size = 0;
  std::string etag;
  std::string last_modified;
};

std::optional<ProbeAnswer> probe(const HttpClient& client, const std::string& url, const HttpHeaders& headers) {
  for (std::uint32_t attempts = 0; attempts < size_probe_attempts;) {
    std::optional<ProbeAnswer> answer;
    // Only the head matters; stopping there spares the server sending the whole file.
    client.get(
        url, headers,
        [&answer](const HttpResponseHead& head) {
          answer = ProbeAnswer{size_from_probe_answer(head), head.header("ETag").value_or(""),
                               head.header("Last-Modified").value_or("")};
          return false;
        },
        nullptr);
    if (answer) return answer;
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
                                  const util::Sender<ProgressUpdate>& progress, std::uint64_t expected_size,
                                  FileDownloadReport* report) {
  auto name = get_file_name(url);
  if (!name) return std::unexpected(name.error());
  std::string path = (std::filesystem::path(directory) / *name).string();
  logging::download().info("start download {} to {}", tag, util::quoted(path));

  auto answer = probe(client, url, headers);
  if (!answer || answer->size < 0) return fail(std::string(download_error));
  const auto probed_size = static_cast<std::uint64_t>(answer->size);
  // A server that claims another size than the feed is not serving the file the feed
  // means: taking its word would plan ranges far past the real end (sparse gigabytes for a
  // lying Content-Length) and read all of that for the digest.
  if (expected_size != 0 && probed_size != 0 && probed_size != expected_size) {
    return fail("size mismatch: the server announces " + std::to_string(probed_size) + " bytes for " + url +
                ", the feed " + std::to_string(expected_size));
  }
  const std::uint64_t file_size = expected_size != 0 ? expected_size : probed_size;

  // What this attempt asks for, as the record beside the file keeps it.
  const PartPlan plan = plan_parts(probed_size);
  PartialRecord wanted{url, probed_size, answer->etag, answer->last_modified, {}};
  for (const auto& range : plan.ranges) wanted.ranges.push_back({range.start, range.end, 0});
  const auto record_file = partial_record_path(path);

  SegmentedOptions options;
  if (file_size != 0) options.expected_size = file_size;
  std::uint64_t already_there = 0;
  if (auto found = read_partial_record(record_file)) {
    if (auto written = resumable_bytes(*found, wanted, plan, path)) {
      options.already_written = *written;
      for (std::size_t index = 0; index < written->size(); ++index) {
        wanted.ranges[index].written = (*written)[index];
        already_there += (*written)[index];
      }
      // If-Range: should the file have changed after all, the server sends it whole.
      options.range_headers.emplace_back("If-Range", if_range_validator(wanted));
      logging::download().info("resume {} at {} of {} bytes: {}", tag, already_there, probed_size, util::quoted(path));
    }
  }
  if (options.already_written.empty()) {
    std::error_code ignored;
    std::filesystem::remove(record_file, ignored);
  }
  if (report != nullptr) *report = {!options.already_written.empty(), already_there};
  // Without a size or a validator a later attempt could not tell the same file from another:
  // no record, and such a download always starts from zero.
  std::shared_ptr<PartialRecordKeeper> keeper;
  if (probed_size != 0 && !if_range_validator(wanted).empty()) {
    keeper = std::make_shared<PartialRecordKeeper>(record_file, wanted);
    keeper->save();
    options.on_range_written = [keeper](std::size_t index, std::uint64_t written) { keeper->range_written(index, written); };
  }

  auto [counts, received_counts] = util::make_channel<std::uint64_t>(chunk_count_capacity);
  auto task = util::spawn([url, headers, path, client, counts = std::move(counts), probed_size, options = std::move(options),
                           keeper]() mutable {
    auto finished = download_file_concurrent(url, headers, path, client, std::move(counts), probed_size, std::move(options));
    // A complete file needs no record; an incomplete one keeps what it holds for the next
    // attempt, even when nobody waits for this task any more.
    if (keeper) {
      if (keeper->complete()) {
        keeper->remove();
      } else {
        keeper->save();
      }
    }
    return finished;
  });

  // Progress starts at what is already on disk.
  std::uint64_t downloaded = already_there;
  if (already_there > 0) {
    if (auto sent = progress.send({tag, downloaded, already_there}); !sent) {
      util::spawn_detached([task = std::move(task)]() mutable { task.wait(); });
      return std::unexpected(sent.error());
    }
  }
  while (auto count = received_counts.receive()) {
    downloaded += *count;
    if (auto sent = progress.send({tag, downloaded, already_there}); !sent) {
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
