#pragma once
// One file of known size fetched in up to four byte ranges at once, each range by its own
// task. Best effort: a range that keeps failing is given up without failing the whole file,
// and no status is checked; the digest check of the component download decides whether the
// file is usable.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "download/mirror_set.hpp"
#include "net/http_client.hpp"
#include "util/channel.hpp"
#include "util/error.hpp"

namespace loftwise::download {

// Files up to this size are fetched in one range.
inline constexpr std::uint64_t single_range_limit = 52428800;  // 50 MiB
// Larger files get one range per started 30 MiB, but never more than four.
inline constexpr std::uint64_t preferred_range_size = 31457280;  // 30 MiB
inline constexpr std::uint32_t most_ranges = 4;
// The body pieces of one read from the socket are written and counted as one chunk of up to
// this size (the client's receive buffer); a chunk whose first byte has waited this long
// goes out in any case.
inline constexpr std::size_t gathered_chunk_bytes = 512 * 1024;
inline constexpr std::chrono::milliseconds longest_chunk_wait{50};
// Failed attempts after which a range is given up.
inline constexpr std::uint32_t attempts_per_range = 3;

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  bool operator==(const ByteRange&) const = default;
};

struct PartPlan {
  std::uint32_t part_count = 1;
  std::uint64_t part_size = 0;
  std::vector<ByteRange> ranges;  // part_count entries, in file order
};

// The ranges of a file of `total_size` bytes. The last range ends at total_size - 1 in
// unsigned arithmetic, so a size of 0 (not announced by the server) gives one range ending
// at the largest 64-bit value: "everything there is".
PartPlan plan_parts(std::uint64_t total_size);

// The Range header value for the rest of a range: "bytes=<offset>-<end>", or the open form
// "bytes=<offset>-" when `end` is 0 (the one-byte file, whose only range ends at 0) or the
// largest value (a file of unknown size).
std::string range_header_value(std::uint64_t offset, std::uint64_t end);

// The target file, shared by the part tasks of one download. Chunks are written with
// pwrite at their own offsets: there is no shared file position to guard, so the parts need
// no lock between them and never wait for each other to write. The file is closed when the
// last holder lets go.
class SharedFile {
 public:
  // Creates the file, truncating an existing one. Fails with the operating system's error.
  static Result<std::shared_ptr<SharedFile>> create(const std::string& path);
  // Opens the file of a download that resumes, keeping what it holds (creating it if needed).
  static Result<std::shared_ptr<SharedFile>> open_for_resume(const std::string& path);
  ~SharedFile();
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;

  Result<> write_at(std::span<const char> bytes, std::uint64_t offset) const;

 private:
  explicit SharedFile(int descriptor) : descriptor_(descriptor) {}
  int descriptor_;
};

// Judges the head of every range answer before any of its body is written, for all the
// parts of one download. Once it refuses an answer, the whole download is abandoned: every
// part stops at its next piece and makes no further attempt, and the refusal is kept for
// whoever started the download.
class AnswerCheck {
 public:
  using Judge = std::function<Result<>(const net::HttpResponseHead&)>;
  explicit AnswerCheck(Judge judge) : judge_(std::move(judge)) {}
  // False when this answer is refused, or an earlier one was.
  bool accept(const net::HttpResponseHead& head);
  // The judge's verdict alone, for an answer that another address may replace: nothing is
  // abandoned by it. Refused once an earlier answer was.
  Result<> judge(const net::HttpResponseHead& head) const;
  // Abandons the download for `refusal` (the last address's answer was refused as well).
  void refuse(const Error& refusal);
  bool abandoned() const { return abandoned_.load(); }
  std::optional<Error> refusal() const;

 private:
  Judge judge_;
  std::atomic<bool> abandoned_{false};
  mutable std::mutex lock_;
  std::optional<Error> refusal_;
};

// A part reports the bytes of its range on disk (from the range's start, without a gap)
// after every chunk it wrote; `index` is the range's place in the plan.
using RangeWrittenHandler = std::function<void(std::size_t index, std::uint64_t written)>;

struct SegmentedOptions {
  // Non-zero: no byte at or past this offset is written, whatever the server sends, so a
  // file of unknown size (total_size 0) cannot grow past what the feed announced.
  std::optional<std::uint64_t> expected_size = std::nullopt;
  // Resuming: per range of the plan, the bytes already on disk; the file is kept, not
  // truncated, and each range asks only for the rest. Empty: a fresh, truncated file.
  std::vector<std::uint64_t> already_written = {};
  // Headers for the range requests only (If-Range when resuming).
  net::HttpHeaders range_headers = {};
  RangeWrittenHandler on_range_written = {};
  std::shared_ptr<AnswerCheck> answer_check = nullptr;
  // The file's addresses, when it has more than the one it is fetched from: each range's
  // requests then go to the current address (and beside it, to the next, when it is silent).
  std::shared_ptr<MirrorSet> mirrors = nullptr;
};

// Fetches `url` into `file_path` in the ranges of plan_parts(total_size), sending the size
// of every chunk written on `progress`. Fails only when the file cannot be created or a part
// task ended abnormally; a part's own failure leaves its range incomplete. `progress` is taken
// by value: the caller's receiver learns the end of the download from the channel closing,
// which happens when this call, and every part task, has let its sender go.
Result<> download_file_concurrent(std::string url, net::HttpHeaders headers, const std::string& file_path,
                                  const net::HttpClient& client, util::Sender<std::uint64_t> progress, std::uint64_t total_size,
                                  SegmentedOptions options = {});

// What one part task fetches.
struct PartJob {
  ByteRange range;              // as planned; its Range header ends at range.end
  std::uint64_t first_missing;  // where fetching starts: range.start for an empty range
  std::uint64_t last_byte;      // no byte past this offset is written
  std::size_t index = 0;        // the range's place in the plan, for on_written
};

// The last byte a range may write: its end, and never past the last byte of
// `expected_size` (0: none announced). So the open range of a file of unknown size stops at
// the expected end, and the one-byte file's range, asked for in the open form, holds that
// one byte only.
std::uint64_t last_byte_of(const ByteRange& range, std::optional<std::uint64_t> expected_size);

// One range, up to three attempts, each resuming at the first byte not yet written; every
// chunk written is counted on `progress` (after the write, so the counts never run ahead of
// the file). A range whose every byte is there is done: no request goes out for it, and a
// body running past its last byte is cut there. Fails only when the file cannot be written
// or nobody receives the progress counts any more.
Result<> download_part(const net::HttpClient& client, const std::string& url, const net::HttpHeaders& headers, const PartJob& job,
                       const std::shared_ptr<const SharedFile>& file, const util::Sender<std::uint64_t>& progress,
                       const RangeWrittenHandler& on_written = {}, const std::shared_ptr<AnswerCheck>& answer_check = nullptr,
                       const std::shared_ptr<MirrorSet>& mirrors = nullptr);
Result<> download_part(const net::HttpClient& client, const std::string& url, const net::HttpHeaders& headers,
                       std::uint64_t start, std::uint64_t end, const std::shared_ptr<const SharedFile>& file,
                       const util::Sender<std::uint64_t>& progress);

// Awaits the part tasks in start order. A part that finished, well or with its own error,
// is passed over; the first one that ended abnormally makes this return its error once the
// parts not yet awaited have ended too.
Result<> await_parts_in_order(std::vector<std::future<Result<>>> parts);

}  // namespace loftwise::download
