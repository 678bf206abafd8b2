#include "download/segmented_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <iterator>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "download/cache_file.hpp"
#include "util/logging.hpp"
#include "util/task.hpp"

namespace loftwise::download {

namespace {

// CURL_MAX_WRITE_SIZE: libcurl never hands over more body at once.
constexpr std::size_t libcurl_largest_piece = 16384;

std::uint64_t divide_rounding_up(std::uint64_t dividend, std::uint64_t divisor) {
  return dividend / divisor + (dividend % divisor != 0 ? 1 : 0);
}

std::string system_error_text(int error_number) { return std::system_category().message(error_number); }

}  // namespace

PartPlan plan_parts(std::uint64_t total_size) {
  PartPlan plan;
  if (total_size <= single_range_limit) {
    plan.part_count = 1;
    plan.part_size = total_size;
  } else {
    plan.part_count =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(most_ranges, divide_rounding_up(total_size, preferred_range_size)));
    plan.part_size = divide_rounding_up(total_size, plan.part_count);
  }
  for (std::uint32_t index = 0; index < plan.part_count; ++index) {
    bool last = index + 1 == plan.part_count;
    // Unsigned on purpose: for a size of 0 the last byte wraps to the largest value, which
    // asks the server for whatever it has.
    std::uint64_t end = last ? total_size - 1 : (index + 1) * plan.part_size - 1;
    plan.ranges.push_back({index * plan.part_size, end});
  }
  return plan;
}

std::string range_header_value(std::uint64_t offset, std::uint64_t end) {
  // The range of a file of unknown size ends at the largest 64-bit value. Written out, that
  // end is beyond what servers keep in a signed file offset, and nginx refuses it with 416
  // (whose error page would then be written as the file); the open form asks for the same.
  if (end == 0 || end == std::numeric_limits<std::uint64_t>::max()) return "bytes=" + std::to_string(offset) + "-";
  return "bytes=" + std::to_string(offset) + "-" + std::to_string(end);
}

// ---- the shared target file -------------------------------------------------------------

Result<std::shared_ptr<SharedFile>> SharedFile::create(const std::string& path) {
  auto descriptor = open_cache_file(path, CacheFileUse::write_anew);
  if (!descriptor) return std::unexpected(descriptor.error());
  return std::shared_ptr<SharedFile>(new SharedFile(*descriptor));
}

Result<std::shared_ptr<SharedFile>> SharedFile::open_for_resume(const std::string& path) {
  auto descriptor = open_cache_file(path, CacheFileUse::write_kept);
  if (!descriptor) return std::unexpected(descriptor.error());
  return std::shared_ptr<SharedFile>(new SharedFile(*descriptor));
}

SharedFile::~SharedFile() { ::close(descriptor_); }

Result<> SharedFile::write_at(std::span<const char> bytes, std::uint64_t offset) const {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - bytes.size())
    return fail(ErrorKind::disk, system_error_text(EFBIG));
  while (!bytes.empty()) {
    ssize_t written = ::pwrite(descriptor_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorKind::disk, system_error_text(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
  return {};
}

// ---- answers ------------------------------------------------------------------------------

bool AnswerCheck::accept(const net::HttpResponseHead& head) {
  if (abandoned_.load()) return false;
  auto judged = judge_(head);
  if (judged) return !abandoned_.load();
  std::lock_guard guard(lock_);
  if (!refusal_) refusal_ = judged.error();
  abandoned_.store(true);
  return false;
}

Result<> AnswerCheck::judge(const net::HttpResponseHead& head) const {
  // Not the refusal itself: that was about another answer, and this address is not to blame.
  if (abandoned_.load()) return fail("the download was abandoned");
  return judge_(head);
}

void AnswerCheck::refuse(const Error& refusal) {
  std::lock_guard guard(lock_);
  if (!refusal_) refusal_ = refusal;
  abandoned_.store(true);
}

std::optional<Error> AnswerCheck::refusal() const {
  std::lock_guard guard(lock_);
  return refusal_;
}

// ---- one range ----------------------------------------------------------------------------

std::uint64_t last_byte_of(const ByteRange& range, std::optional<std::uint64_t> expected_size) {
  // A size of 0 is a size nobody announced.
  if (!expected_size || *expected_size == 0) return range.end;
  return std::min(range.end, *expected_size - 1);
}

Result<> download_part(const net::HttpClient& client, const std::string& url, const net::HttpHeaders& headers,
                       std::uint64_t start, std::uint64_t end, const std::shared_ptr<const SharedFile>& file,
                       const util::Sender<std::uint64_t>& progress) {
  return download_part(client, url, headers, PartJob{{start, end}, start, end}, file, progress);
}

Result<> download_part(const net::HttpClient& client, const std::string& url, const net::HttpHeaders& headers, const PartJob& job,
                       const std::shared_ptr<const SharedFile>& file, const util::Sender<std::uint64_t>& progress,
                       const RangeWrittenHandler& on_written, const std::shared_ptr<AnswerCheck>& answer_check,
                       const std::shared_ptr<MirrorSet>& mirrors) {
  const std::uint64_t start = job.range.start;
  const std::uint64_t end = job.range.end;
  logging::download().debug("start download {} part: {} {}", url, start, end);
  const std::uint64_t last_wanted = job.last_byte;
  std::uint32_t attempts = 0;
  std::uint64_t offset = job.first_missing;  // the next byte this range needs

  // libcurl reads up to its receive buffer from the socket at once but hands the body over
  // in pieces of at most 16 KiB. Every chunk written is a progress message (and, further
  // up, a page event), so the pieces of one read are gathered into one chunk of up to
  // gathered_chunk_bytes.
  std::vector<char> chunk;
  chunk.reserve(gathered_chunk_bytes);
  std::uint64_t chunk_offset = offset;
  auto chunk_started = std::chrono::steady_clock::now();
  auto write_chunk = [&]() -> Result<> {
    if (chunk.empty()) return {};
    if (auto written = file->write_at(chunk, chunk_offset); !written) return written;
    std::uint64_t size = chunk.size();
    chunk.clear();
    // Chunks are written in order from the first missing byte on, so everything from the
    // range's start to the end of this chunk is on disk.
    if (on_written) on_written(job.index, chunk_offset + size - start);
    return progress.send(size);
  };

  while (attempts < attempts_per_range) {
    // Every byte of the range is there (the connection may well have broken right after
    // the last one): asking for the rest would ask for an empty or backward range, and a
    // server's 416 page would land in the file.
    if (offset > last_wanted) break;
    if (answer_check && answer_check->abandoned()) break;
    net::HttpHeaders request_headers;
    request_headers.emplace_back("Range", range_header_value(offset, end));
    request_headers.insert(request_headers.end(), headers.begin(), headers.end());

    // A successful answer other than 206 carries the whole file from its first byte, not
    // the range: such a body is cut to the bytes of this range and written where they
    // belong, so a server that ignores Range still yields the right file.
    bool whole_file = false;
    std::uint64_t body_offset = offset;  // where the next body byte belongs in the file
    bool range_complete = false;
    std::optional<Error> write_or_send_error;

    const bool several_addresses = mirrors && mirrors->size() > 1;
    auto on_head = [&](const net::HttpResponseHead& head) {
      // Across several addresses the race has judged the answer already.
      if (!several_addresses && answer_check && !answer_check->accept(head)) return false;
      if (head.status >= 200 && head.status < 300 && head.status != 206) {
        whole_file = true;
        body_offset = 0;
      }
      return true;
    };
    auto on_piece = [&](std::span<const char> piece) {
      if (answer_check && answer_check->abandoned()) return false;  // another part's answer was refused
      if (piece.empty()) return true;
      std::uint64_t piece_offset = body_offset;
      body_offset += piece.size();
      if (whole_file) {
        if (body_offset <= offset) return true;  // all of it lies before the range
        if (piece_offset < offset) {
          piece = piece.subspan(static_cast<std::size_t>(offset - piece_offset));
          piece_offset = offset;
        }
      }
      // Whatever the answer, nothing past the range's last byte is written: a server that
      // sends more than asked must not run into the next range or past the file's end.
      if (piece_offset > last_wanted) {
        range_complete = true;
        return false;
      }
      if (piece.size() - 1 > last_wanted - piece_offset) {
        piece = piece.first(static_cast<std::size_t>(last_wanted - piece_offset + 1));
        range_complete = true;
      }
      if (chunk.empty()) {
        chunk_offset = piece_offset;
        chunk_started = std::chrono::steady_clock::now();
      }
      chunk.insert(chunk.end(), piece.begin(), piece.end());
      offset = piece_offset + piece.size();
      // A piece shorter than libcurl's largest is the last of what one read from the socket
      // brought: nothing more is waiting, so the chunk goes out now rather than sit there.
      if (range_complete || piece.size() < libcurl_largest_piece || chunk.size() >= gathered_chunk_bytes ||
          std::chrono::steady_clock::now() - chunk_started >= longest_chunk_wait) {
        if (auto written = write_chunk(); !written) {
          write_or_send_error = written.error();
          return false;
        }
      }
      return !range_complete;  // the rest of the body is not ours
    };

    std::optional<std::size_t> served_by;  // the address that answered, across several
    Result<net::HttpTransfer> transfer = fail("no request");
    if (several_addresses) {
      AnswerJudge judge = [&answer_check](const net::HttpResponseHead& head) -> Result<> {
        return answer_check ? answer_check->judge(head) : Result<>();
      };
      auto raced = get_from_mirrors(client, *mirrors, request_headers, judge, on_head, on_piece);
      if (raced.refusal && answer_check) answer_check->refuse(*raced.refusal);
      transfer = std::move(raced.transfer);
      served_by = raced.address;
    } else {
      transfer = client.get(url, request_headers, on_head, on_piece);
    }
    // Whatever arrived is written before anything else, so that a retry resumes right
    // behind the last byte on disk.
    if (!write_or_send_error) {
      if (auto written = write_chunk(); !written) write_or_send_error = written.error();
    }
    if (write_or_send_error) return std::unexpected(*write_or_send_error);
    if (answer_check && answer_check->abandoned()) break;  // no retry: the download as a whole failed
    if (transfer) break;  // the body ended, or this range is all there
    // The download is being stopped: another attempt would be cancelled at once too.
    if (transfer.error().effective_kind() == ErrorKind::cancelled) break;
    if (offset > last_wanted) break;  // the body broke off after its last byte: nothing is missing
    // Another address takes the rest of the range, the bytes on disk kept; only the last
    // address uses up the range's attempts.
    if (served_by && transfer.error().kind == ErrorKind::broken_body &&
        mirrors->move_past(*served_by, transfer.error().root_causes().front().text()))
      continue;
    ++attempts;
    // A request that got no answer at all is retried without a word; a body that broke off
    // is worth a line, since its retry resumes in the middle.
    if (transfer.error().kind == ErrorKind::broken_body)
      logging::download().info("part retries {}, offset {}, download error: {}", attempts, offset, transfer.error().text());
  }
  logging::download().debug("end download {} part: {}-{}", url, start, end);
  return {};
}

// ---- the whole file ---------------------------------------------------------------------

Result<> await_parts_in_order(std::vector<std::future<Result<>>> parts) {
  for (std::size_t index = 0; index < parts.size(); ++index) {
    // A part's own error is discarded: its range stays incomplete and the digest check
    // rejects the file.
    auto outcome = util::join(parts[index]);
    if (outcome) continue;
    // The parts still running write into the file and count on the channel: they are
    // waited for, so that nothing of this download outlives it and meets a retry that
    // truncates the same file.
    for (std::size_t later = index + 1; later < parts.size(); ++later) parts[later].wait();
    return std::unexpected(outcome.error());
  }
  return {};
}

// `progress` by value on purpose (see the header): the sender must be gone when this returns.
Result<> download_file_concurrent(std::string url, net::HttpHeaders headers, const std::string& file_path,
                                  const net::HttpClient& client,
                                  util::Sender<std::uint64_t> progress,  // NOLINT(performance-unnecessary-value-param)
                                  std::uint64_t total_size, SegmentedOptions options) {
  PartPlan plan = plan_parts(total_size);
  logging::download().debug("{} total_size is: {}, parts is: {}, part_size is: {}", url, total_size, plan.part_count,
                            plan.part_size);
  const bool resuming = options.already_written.size() == plan.ranges.size();
  auto created = resuming ? SharedFile::open_for_resume(file_path) : SharedFile::create(file_path);
  if (!created) return std::unexpected(created.error());
  std::shared_ptr<const SharedFile> file = std::move(*created);

  net::HttpHeaders range_request_headers = options.range_headers;
  range_request_headers.insert(range_request_headers.end(), headers.begin(), headers.end());
  std::vector<std::future<Result<>>> parts;
  for (std::size_t index = 0; index < plan.ranges.size(); ++index) {
    const ByteRange& range = plan.ranges[index];
    std::uint64_t first_missing = range.start + (resuming ? options.already_written[index] : 0);
    PartJob job{range, first_missing, last_byte_of(range, options.expected_size), index};
    parts.push_back(util::spawn([client, url, range_request_headers, file, progress, job, on_written = options.on_range_written,
                                 answer_check = options.answer_check, mirrors = options.mirrors] {
      return download_part(client, url, range_request_headers, job, file, progress, on_written, answer_check, mirrors);
    }));
  }
  return await_parts_in_order(std::move(parts));
}

}  // namespace loftwise::download
