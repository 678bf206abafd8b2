/*
 * Saves and loads the JSON state that lets a broken download go on, and decides whether such a
 * state still fits a new attempt. A reader gets a record through read_partial_record, and
 * resumable_bytes then weighs it against the new attempt's record, its part plan and the file on
 * disk. While parts download, PartialRecordKeeper holds the live record under one mutex and passes
 * it to write_partial_record, at most once per interval for progress reports. A record without a
 * usable validator is neither saved by the keeper nor resumed from.
 */
#include "download/partial_record.hpp"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>

#include "download/cache_file.hpp"

namespace loftwise::download {
namespace {
// A record is a few hundred bytes; anything far larger is no record of ours.
constexpr std::size_t largest_record = 1 << 20;
}  // namespace

// The suffix is appended to the whole name, not swapped for the extension: "a.zip" gives
// "a.zip.partial.json".
std::filesystem::path partial_record_path(const std::filesystem::path& file) {
  return std::filesystem::path(file.string() + std::string(partial_record_suffix));
}

std::string if_range_validator(const PartialRecord& record) {
  // With the ETag W/"a1" the Last-Modified text is returned, even when that is empty.
  if (!record.etag.empty() && !record.etag.starts_with("W/")) return record.etag;
  return record.last_modified;
}

Result<PartialRecord> read_partial_record(const std::filesystem::path& record_file) {
  auto opened = open_cache_file(record_file, CacheFileUse::read);
  if (!opened) return fail(ErrorKind::disk, "no record");
  std::string content;
  {
    char buffer[8192];
    for (;;) {
      // A short read is not the end: the loop goes on until read returns 0 or fails, or the text
      // has passed the size limit. Whatever was gathered by then goes to the parser.
      auto count = ::read(*opened, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0 || content.size() > largest_record) break;
      content.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(*opened);
  }
  // Whatever the file holds, it only ever decides which bytes are fetched again; the digest
  // check judges the file. Anything that is not exactly this form is no record.
  try {
    auto document = nlohmann::json::parse(content);
    PartialRecord record;
    record.url = document.at("url").get<std::string>();
    // The type is tested first because get would convert a negative or fractional number without
    // an error: -1 would become the largest 64-bit value.
    if (!document.at("size").is_number_unsigned()) return fail(ErrorKind::disk, "invalid record");
    record.size = document.at("size").get<std::uint64_t>();
    record.etag = document.at("etag").get<std::string>();
    record.last_modified = document.at("last_modified").get<std::string>();
    for (const auto& range : document.at("ranges")) {
      for (const char* key : {"start", "end", "written"}) {
        if (!range.at(key).is_number_unsigned()) return fail(ErrorKind::disk, "invalid record");
      }
      record.ranges.push_back({range.at("start").get<std::uint64_t>(), range.at("end").get<std::uint64_t>(),
                               range.at("written").get<std::uint64_t>()});
    }
    return record;
  } catch (const nlohmann::json::exception& error) {
    return fail(ErrorKind::disk, std::string("invalid record: ") + error.what());
  }
}

Result<> write_partial_record(const std::filesystem::path& record_file, const PartialRecord& record) {
  nlohmann::json ranges = nlohmann::json::array();
  for (const auto& range : record.ranges) {
    ranges.push_back({{"start", range.start}, {"end", range.end}, {"written", range.written}});
  }
  nlohmann::ordered_json document = {{"url", record.url},
                                     {"size", record.size},
                                     {"etag", record.etag},
                                     {"last_modified", record.last_modified},
                                     {"ranges", ranges}};
  std::string text;
  try {
    // With the replace handler, bytes that are not valid UTF-8, as a server's header may hold,
    // become U+FFFD instead of making dump throw.
    text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& error) {
    return fail(ErrorKind::disk, error.what());
  }
  // The temporary file sits in the record's own directory, so the rename stays within one file
  // system.
  auto temporary = std::filesystem::path(record_file.string() + ".tmp");
  {
    auto opened = open_cache_file(temporary, CacheFileUse::write_anew);
    if (!opened) return fail(ErrorKind::disk, "cannot write " + temporary.string());
    std::string_view rest = text;
    bool written = true;
    while (!rest.empty()) {
      auto count = ::write(*opened, rest.data(), rest.size());
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        written = false;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(count));
    }
    ::close(*opened);
    // Returning before the rename leaves the earlier record in place.
    if (!written) return fail(ErrorKind::disk, "cannot write " + temporary.string());
  }
  std::error_code error;
  std::filesystem::rename(temporary, record_file, error);
  if (error) return fail(ErrorKind::disk, error.message());
  return {};
}

std::optional<std::vector<std::uint64_t>> resumable_bytes(const PartialRecord& record, const PartialRecord& wanted,
                                                          const PartPlan& plan, const std::filesystem::path& file) {
  // A size of 0 means unknown. Its planned range ends at the largest 64-bit value, so the length
  // computed below would wrap to 0.
  if (record.url != wanted.url || record.size != wanted.size || wanted.size == 0) return std::nullopt;
  std::string validator = if_range_validator(wanted);
  if (validator.empty() || if_range_validator(record) != validator) return std::nullopt;
  if (record.ranges.size() != plan.ranges.size()) return std::nullopt;
  // A link where the file was is no file of ours to resume: the download starts afresh.
  if (!is_plain_file(file)) return std::nullopt;
  std::error_code error;
  std::uint64_t on_disk = std::filesystem::file_size(file, error);
  if (error) return std::nullopt;
  std::vector<std::uint64_t> written;
  for (std::size_t index = 0; index < plan.ranges.size(); ++index) {
    const auto& recorded = record.ranges[index];
    const auto& planned = plan.ranges[index];
    if (recorded.start != planned.start || recorded.end != planned.end) return std::nullopt;
    // Both ends are inclusive: 100 to 199 is 100 bytes. With 40 of them recorded, the file must
    // hold at least 140. A range with nothing written skips that test, since the file may not
    // reach its start yet.
    std::uint64_t length = planned.end - planned.start + 1;
    if (recorded.written > length) return std::nullopt;
    // The record may not claim bytes the file does not even hold.
    if (recorded.written > 0 && planned.start + recorded.written > on_disk) return std::nullopt;
    written.push_back(recorded.written);
  }
  // One count per planned range, in plan order; download_file_concurrent resumes only when the
  // number of counts matches its plan.
  return written;
}

PartialRecordKeeper::PartialRecordKeeper(std::filesystem::path record_file, PartialRecord record)
    : record_file_(std::move(record_file)), record_(std::move(record)), has_validator_(!if_range_validator(record_).empty()) {}

void PartialRecordKeeper::learn_validators(std::string etag, std::string last_modified) {
  std::lock_guard guard(lock_);
  record_.etag = std::move(etag);
  record_.last_modified = std::move(last_modified);
  // Both validators were replaced, so an answer without a usable one also stops later saves.
  has_validator_ = !if_range_validator(record_).empty();
  save_locked();
}

void PartialRecordKeeper::range_written(std::size_t index, std::uint64_t written) {
  std::lock_guard guard(lock_);
  if (index >= record_.ranges.size()) return;
  // The count is a total from the range's start, not an increment, so a repeated report does no
  // harm.
  record_.ranges[index].written = written;
  if (std::chrono::steady_clock::now() - last_saved_ >= partial_record_interval) save_locked();
}

void PartialRecordKeeper::save() {
  std::lock_guard guard(lock_);
  save_locked();
}

// The caller must hold lock_. The mutex is not recursive, so methods that already hold it call
// this and not save().
void PartialRecordKeeper::save_locked() {
  if (!has_validator_) return;
  // Stamped before the write, so a failing disk is not tried again on every report.
  last_saved_ = std::chrono::steady_clock::now();
  (void)write_partial_record(record_file_, record_);
}

bool PartialRecordKeeper::complete() const {
  std::lock_guard guard(lock_);
  for (const auto& range : record_.ranges) {
    if (range.written < range.end - range.start + 1) return false;
  }
  return true;
}

void PartialRecordKeeper::remove() {
  // Waits for a save in progress. A later save would create the record again, so this belongs
  // after the last report.
  std::lock_guard guard(lock_);
  std::error_code ignored;
  std::filesystem::remove(record_file_, ignored);
}

}  // namespace loftwise::download
