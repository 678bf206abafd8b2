#include "download/file_download.hpp"

#include <charconv>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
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
  long status = 0;
};

std::optional<ProbeAnswer> probe(const net::HttpClient& client, const std::string& url, const net::HttpHeaders& headers) {
  for (std::uint32_t attempts = 0; attempts < size_probe_attempts;) {
    std::optional<ProbeAnswer> answer;
    // Only the head matters; stopping there spares the server sending the whole file.
    (void)client.get(
        url, headers,
        [&answer](const net::HttpResponseHead& head) {
          answer = ProbeAnswer{size_from_probe_answer(head), head.header("ETag").value_or(""),
                               head.header("Last-Modified").value_or(""), head.status};
          return false;
        },
        nullptr);
    if (answer) return answer;
    ++attempts;
    logging::download().debug("get total size error {}, retries: {}", url, attempts);
  }
  return std::nullopt;
}

// The size an answer announces for the whole file: the total of a 206's Content-Range
// ("bytes 0-99/1234"), the Content-Length of any other answer; nothing when it gives none.
std::optional<std::uint64_t> announced_size(const net::HttpResponseHead& head) {
  auto read_number = [](std::string_view text) -> std::optional<std::uint64_t> {
    std::uint64_t number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
  };
  if (head.status == 206) {
    auto range = head.header("Content-Range");
    if (!range) return std::nullopt;
    std::size_t slash = range->rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    std::string_view total = std::string_view(*range).substr(slash + 1);
    while (!total.empty() && total.back() == ' ') total.remove_suffix(1);
    return read_number(total);  // "*", a total the server does not know, gives nothing
  }
  auto length = head.header("Content-Length");
  return length ? read_number(*length) : std::nullopt;
}

std::string size_mismatch_text(std::uint64_t announced, const std::string& url, std::uint64_t expected) {
  return "size mismatch: the server announces " + std::to_string(announced) + " bytes for " + url + ", the feed " +
         std::to_string(expected);
}

// Without a probe, the first range answer is where the server first speaks: it is checked
// against the feed, and its validators go into the record beside the file.
struct FirstAnswer {
  std::mutex lock;
  bool seen = false;
  bool file_changed = false;  // a resumed range was answered with the whole, new file
};

// How one pass over the file ended.
enum class PassEnd { finished, file_changed_on_server };

struct PassInputs {
  const std::string& tag;
  const std::string& url;
  const std::string& path;
  const net::HttpClient& client;
  const net::HttpHeaders& headers;
  const util::Sender<ProgressUpdate>& progress;
  std::uint64_t file_size;             // the feed's size, else the probed one (0: unknown)
  const std::optional<ProbeAnswer>& probed;  // nothing when the feed gave the size
  bool may_resume;
  std::stop_token stop;
  std::shared_ptr<MirrorSet> mirrors;
};

Result<PassEnd> download_pass(const PassInputs& in, FileDownloadReport* report) {
  // What this attempt asks for, as the record beside the file keeps it.
  const PartPlan plan = plan_parts(in.file_size);
  PartialRecord wanted{in.url, in.file_size, in.probed ? in.probed->etag : "", in.probed ? in.probed->last_modified : "", {}};
  for (const auto& range : plan.ranges) wanted.ranges.push_back({range.start, range.end, 0});
  const auto record_file = partial_record_path(in.path);

  SegmentedOptions options;
  options.mirrors = in.mirrors;
  if (in.file_size != 0) options.expected_size = in.file_size;
  std::uint64_t already_there = 0;
  Result<PartialRecord> found = in.may_resume ? read_partial_record(record_file) : Result<PartialRecord>(fail("not resuming"));
  if (found) {
    PartialRecord comparable = wanted;
    // Without a probe there is nothing to compare the recorded validator with before
    // asking: the ranges carry it in If-Range, and the server's answer tells.
    if (!in.probed) {
      comparable.etag = found->etag;
      comparable.last_modified = found->last_modified;
    }
    if (auto written = resumable_bytes(*found, comparable, plan, in.path)) {
      wanted = std::move(comparable);
      options.already_written = *written;
      for (std::size_t index = 0; index < written->size(); ++index) {
        wanted.ranges[index].written = (*written)[index];
        already_there += (*written)[index];
      }
      // If-Range: should the file have changed after all, the server sends it whole.
      options.range_headers.emplace_back("If-Range", if_range_validator(wanted));
      logging::download().info("resume {} at {} of {} bytes: {}", in.tag, already_there, in.file_size, util::quoted(in.path));
    }
  }
  const bool resumed = !options.already_written.empty();
  if (!resumed) {
    std::error_code ignored;
    std::filesystem::remove(record_file, ignored);
  }
  if (report != nullptr) *report = {resumed, already_there};
  // Without a size a later attempt could not tell the same file from another: no record,
  // and such a download always starts from zero. The keeper saves nothing without a
  // validator either.
  std::shared_ptr<PartialRecordKeeper> keeper;
  if (in.file_size != 0) {
    keeper = std::make_shared<PartialRecordKeeper>(record_file, wanted);
    if (!resumed) keeper->save();
    options.on_range_written = [keeper](std::size_t index, std::uint64_t written) { keeper->range_written(index, written); };
  }
  std::shared_ptr<FirstAnswer> first_answer;
  if (!in.probed) {
    first_answer = std::make_shared<FirstAnswer>();
    options.answer_check = std::make_shared<AnswerCheck>(
        [first_answer, keeper, resumed, url = in.url, expected = in.file_size,
         several_addresses = in.mirrors && in.mirrors->size() > 1](const net::HttpResponseHead& head) -> Result<> {
          // What the probe refused refuses the download: no error page lands in the file.
          if (head.status < 200 || head.status > 299) {
            return fail(ErrorKind::http_status, std::string(download_error),
                        net::http_status_error(head.status).within("get " + url));
          }
          if (auto announced = announced_size(head); announced && *announced != expected) {
            // Across several addresses the line that moves the file on names the address.
            if (several_addresses) {
              return fail(ErrorKind::size, "size mismatch: the answer announces " + std::to_string(*announced) +
                                               " bytes, the feed " + std::to_string(expected));
            }
            return fail(ErrorKind::size, size_mismatch_text(*announced, url, expected));
          }
          std::lock_guard guard(first_answer->lock);
          if (resumed && head.status != 206) {
            first_answer->file_changed = true;
            return fail("the file changed on the server");
          }
          if (!first_answer->seen) {
            first_answer->seen = true;
            if (keeper && !resumed)
              keeper->learn_validators(head.header("ETag").value_or(""), head.header("Last-Modified").value_or(""));
          }
          return {};
        });
  }
  auto answer_check = options.answer_check;

  // The segmented download is this pass's task: stopped by the caller's stop, or by this
  // pass when nobody listens to its progress any more, and always joined before the pass
  // returns, so that nothing writes into the file or its record afterwards.
  util::LinkedStop abandon(in.stop, {});
  auto [counts, received_counts] = util::make_channel<std::uint64_t>(chunk_count_capacity);
  auto task = util::spawn([url = in.url, headers = in.headers, path = in.path, client = in.client.cancelled_by(abandon.token()),
                           counts = std::move(counts), file_size = in.file_size, options = std::move(options), keeper]() mutable {
    auto finished = download_file_concurrent(url, headers, path, client, std::move(counts), file_size, std::move(options));
    // A complete file needs no record; an incomplete one (a stopped download among them)
    // keeps what it holds for the next attempt.
    if (keeper) {
      if (keeper->complete()) {
        keeper->remove();
      } else {
        keeper->save();
      }
    }
    return finished;
  });
  // Nobody listens any more: the parts are cancelled, their last counts are taken so that
  // none of them waits on a full channel, and the task is waited for.
  auto abandon_task = [&](const Error& cause) -> Result<PassEnd> {
    abandon.request_stop();
    while (received_counts.receive()) {
    }
    (void)util::join(task);
    return std::unexpected(cause);
  };

  // Progress starts at what is already on disk.
  std::uint64_t downloaded = already_there;
  if (already_there > 0) {
    if (auto sent = in.progress.send({in.tag, downloaded, already_there}); !sent) return abandon_task(sent.error());
  }
  while (auto count = received_counts.receive()) {
    downloaded += *count;
    if (auto sent = in.progress.send({in.tag, downloaded, already_there}); !sent) return abandon_task(sent.error());
  }

  // Its own error (say, the file could not be created) shows in the caller's check.
  if (auto finished = util::join(task); !finished) return std::unexpected(finished.error());
  if (answer_check) {
    if (first_answer->file_changed) return PassEnd::file_changed_on_server;
    if (auto refusal = answer_check->refusal()) return std::unexpected(*refusal);
  }
  return PassEnd::finished;
}

}  // namespace

std::int64_t size_from_probe_answer(const net::HttpResponseHead& head) {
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
                                  const net::HttpClient& client, const net::HttpHeaders& headers,
                                  const util::Sender<ProgressUpdate>& progress, std::uint64_t expected_size,
                                  FileDownloadReport* report, const std::stop_token& stop,
                                  const std::shared_ptr<MirrorSet>& mirrors) {
  auto name = get_file_name(url);
  if (!name) return std::unexpected(name.error());
  std::string path = (std::filesystem::path(directory) / *name).string();
  logging::download().info("start download {} to {}", tag, util::quoted(path));

  // The feed's size makes the probe needless: the ranges go out at once, and each answer is
  // checked against that size instead. Only a feed without a size still asks first.
  std::optional<ProbeAnswer> probed;
  if (expected_size == 0) {
    probed = probe(client, url, headers);
    if (!probed) return fail(ErrorKind::network, std::string(download_error));
    if (probed->size < 0) {
      return fail(ErrorKind::http_status, std::string(download_error),
                  net::http_status_error(probed->status).within("get " + url));
    }
  }
  const std::uint64_t file_size = expected_size != 0 ? expected_size : static_cast<std::uint64_t>(probed->size);

  for (bool may_resume = true;; may_resume = false) {
    auto pass = download_pass({tag, url, path, client, headers, progress, file_size, probed, may_resume, stop, mirrors}, report);
    if (!pass) return std::unexpected(pass.error());
    if (stop.stop_requested()) break;  // no second pass: what is there stays for the next run
    // The bytes kept are of another file: once more from zero, without If-Range.
    if (*pass == PassEnd::file_changed_on_server && may_resume) {
      logging::download().info("{} changed on the server, downloading it again: {}", tag, util::quoted(path));
      continue;
    }
    break;
  }

  // Only a file counts: a URL ending in "/" gives the folder itself as the local path, and
  // a folder that was there before is no download.
  std::error_code unreadable;
  if (!std::filesystem::is_regular_file(std::filesystem::status(path, unreadable)))
    return fail(ErrorKind::disk, std::string(download_error));
  // A range given up, or a body that ended early, leaves a file of the wrong size: no
  // digest needs to read it to know it is not the file.
  if (file_size != 0) {
    std::uint64_t on_disk = std::filesystem::file_size(path, unreadable);
    if (unreadable) return fail(ErrorKind::disk, std::string(download_error));
    if (on_disk != file_size) {
      // The ranges were given up after their retries, or a body ended early: the network's doing.
      return fail(ErrorKind::network, "incomplete download: " + util::quoted(path) + " holds " + std::to_string(on_disk) +
                                          " of " + std::to_string(file_size) + " bytes");
    }
  }
  return path;
}

}  // namespace loftwise::download
