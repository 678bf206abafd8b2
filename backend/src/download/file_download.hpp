#pragma once
// One file from a URL into a folder: the size probe, the segmented download in a task of its
// own, and running totals of the bytes written, labelled, on the caller's progress channel.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "download/mirror_set.hpp"
#include "net/http_client.hpp"
#include "util/channel.hpp"
#include "util/error.hpp"

namespace loftwise::download {

// Where one file stands: the tag (the component's role) and the bytes on disk so far in the
// current attempt. Of those, `already_there` were on disk when the attempt began (resumed
// from an earlier attempt or run, or a file reused whole): progress counts them, a speed
// must not.
struct ProgressUpdate {
  std::string tag;
  std::uint64_t bytes = 0;
  std::uint64_t already_there = 0;
  bool operator==(const ProgressUpdate&) const = default;
};

// Room for chunk counts between the part tasks and the forwarding loop.
inline constexpr std::size_t chunk_count_capacity = 100;
inline constexpr std::uint32_t size_probe_attempts = 3;

// The file's size from a probe answer: the Content-Length of a 2xx answer as a signed
// 64-bit number (0 when missing or unreadable), or -1 for any other status.
std::int64_t size_from_probe_answer(const net::HttpResponseHead& head);

// How an attempt began: resumed from the record beside the file, with this many bytes there.
struct FileDownloadReport {
  bool resumed = false;
  std::uint64_t already_there = 0;
};

// Downloads `url` into `directory`, under the name get_file_name gives, and returns the
// local path. `expected_size` is the size the feed gives (0: none). With it there is no
// probe: the ranges are asked for at once, and the first answer that announces another
// size (a 206's Content-Range total, else its Content-Length) or has a status outside
// 200-299 fails the call and stops every range; nothing past that size is written, and a
// file of another size at the end is no download. Without it a probe asks first (up to
// three times), and the probed size, when the server announced one, is what the file must
// hold. Errors: "download error" when the probe or a range answer is refused, the probe is
// never answered, or no file is there at the end; a "size mismatch" text naming both sizes
// when they differ; the channel's error when nobody receives `progress` any more; the
// task's error when the download task ended abnormally; get_file_name's error for a URL
// that names no file.
//
// Resuming: while the file downloads, "<file>.partial.json" beside it records the URL, the
// size, the server's validators (from the probe, or from the first range answer, once its
// head is in) and the bytes of each range on disk. An attempt that finds a record for the
// same URL and size asks only for the missing bytes of each range, with If-Range carrying
// the recorded validator (and, after a probe, only when the probe saw the same one): a 206
// resumes; a whole file in answer means it changed, and the attempt starts again from zero.
// Progress starts at the bytes already there. The record goes once every range is complete.
//
// Stopping: the ranges' requests are made by a copy of `client` cancelled by `stop` (which
// replaces any cancellation of the client's own for them), and by this call itself once
// nobody receives `progress`. Either way every range task has ended, and the record holds
// the bytes on disk, by the time the call returns; a stopped download fails as an
// incomplete one (or with the channel's error) and is resumed by the next attempt.
//
// Mirrors: with `mirrors` of more than one address, the ranges are asked for at the set's
// current address instead of `url` (which still names the file and its record), and move
// on as get_from_mirrors says; an answer refused for its status or size moves the file to
// the next address, and only the last address's refusal fails the call. The size probe
// asks `url` alone.
Result<std::string> download_file(const std::string& tag, const std::string& url, const std::string& directory,
                                  const net::HttpClient& client, const net::HttpHeaders& headers,
                                  const util::Sender<ProgressUpdate>& progress, std::uint64_t expected_size = 0,
                                  FileDownloadReport* report = nullptr, const std::stop_token& stop = {},
                                  const std::shared_ptr<MirrorSet>& mirrors = nullptr);

}  // namespace loftwise::download
