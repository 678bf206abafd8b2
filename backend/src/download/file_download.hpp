#pragma once
// One file from a URL into a folder: the size probe, the segmented download in a task of its
// own, and running totals of the bytes written, labelled, on the caller's progress channel.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "net/http_client.hpp"
#include "util/channel.hpp"
#include "util/error.hpp"

namespace loftwise::download {

// (tag, bytes written so far in the current attempt); the tag is the component's role.
using ProgressUpdate = std::pair<std::string, std::uint64_t>;

// Room for chunk counts between the part tasks and the forwarding loop.
inline constexpr std::size_t chunk_count_capacity = 100;
inline constexpr std::uint32_t size_probe_attempts = 3;

// The file's size from a probe answer: the Content-Length of a 2xx answer as a signed
// 64-bit number (0 when missing or unreadable), or -1 for any other status.
std::int64_t size_from_probe_answer(const HttpResponseHead& head);

// Downloads `url` into `directory`, under the name get_file_name gives, and returns the
// local path. Errors: "download error" when the probe is refused or never answered, or when
// no file is there at the end; the channel's error when nobody receives `progress` any more;
// the task's error when the download task ended abnormally; get_file_name's error for a URL
// that names no file.
Result<std::string> download_file(const std::string& tag, const std::string& url, const std::string& directory,
                                  const HttpClient& client, const HttpHeaders& headers,
                                  const util::Sender<ProgressUpdate>& progress);

}  // namespace loftwise::download
