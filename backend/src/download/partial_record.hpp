#pragma once
// The record beside a file that is still downloading ("<file>.partial.json"): what was
// asked for (URL, size, the server's validators) and how many bytes of each range are on
// disk. A later attempt or run that finds it, for the same URL and size and an unchanged
// validator, fetches only the missing bytes of each range. It is written atomically (a
// temporary file renamed over it), so a crash leaves the old record or the new one, never
// half of one.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "download/segmented_download.hpp"
#include "util/error.hpp"

namespace loftwise::download {

inline constexpr std::string_view partial_record_suffix = ".partial.json";
// Progress reaches the record at most this often while ranges download.
inline constexpr std::chrono::milliseconds partial_record_interval{250};

struct RecordedRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;      // inclusive
  std::uint64_t written = 0;  // bytes on disk from start on, without a gap
  bool operator==(const RecordedRange&) const = default;
};

struct PartialRecord {
  std::string url;
  std::uint64_t size = 0;
  std::string etag;           // empty when the server sent none
  std::string last_modified;  // likewise
  std::vector<RecordedRange> ranges;
  bool operator==(const PartialRecord&) const = default;
};

std::filesystem::path partial_record_path(const std::filesystem::path& file);

// The validator to send in If-Range: a strong ETag, else Last-Modified; empty when there is
// neither (a weak ETag cannot serve in If-Range).
std::string if_range_validator(const PartialRecord& record);

// Reads a record; fails for a file that is missing or is no record of this form.
Result<PartialRecord> read_partial_record(const std::filesystem::path& record_file);
Result<> write_partial_record(const std::filesystem::path& record_file, const PartialRecord& record);

// Bytes already there, per range of `plan`, when `record` may be resumed for a download of
// `wanted` (URL, size and validators from this attempt's own probe) into `file`: the same
// URL and size, a validator that did not change, the same ranges, and no range claiming
// more than its length or more than the file on disk holds. Nothing otherwise.
std::optional<std::vector<std::uint64_t>> resumable_bytes(const PartialRecord& record, const PartialRecord& wanted,
                                                          const PartPlan& plan, const std::filesystem::path& file);

// Keeps the record of one download attempt up to date from the part tasks' reports. A
// record without a validator could not tell a later attempt the same file from another, so
// nothing is saved until the record has one: given at the start, or learned from the
// server's first answer through `learn_validators`.
class PartialRecordKeeper {
 public:
  PartialRecordKeeper(std::filesystem::path record_file, PartialRecord record);
  // The validators of the server's first answer; the record is saved at once when they
  // hold one, and never when they do not.
  void learn_validators(std::string etag, std::string last_modified);
  // A part reports the bytes of range `index` on disk; saved when the last save is old enough.
  void range_written(std::size_t index, std::uint64_t written);
  // Saves what is known now. Failures are ignored: a lost record only costs a resume.
  void save();
  // Every range is complete: the record has no more use and goes.
  bool complete() const;
  void remove();

 private:
  void save_locked();
  std::filesystem::path record_file_;
  mutable std::mutex lock_;
  PartialRecord record_;
  std::chrono::steady_clock::time_point last_saved_{};
  bool has_validator_ = false;
};

}  // namespace loftwise::download
