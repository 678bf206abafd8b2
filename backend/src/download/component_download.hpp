#pragma once
// One component of the release feed: downloaded in up to three attempts, verified against
// its digest (asking the configuration server's feed for a fresh digest when the same wrong
// file arrives twice), and returned as the record the install pipeline works with.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include "download/local_component.hpp"
#include "download/file_download.hpp"
#include "feed/feed.hpp"
#include "feed/feed_rules.hpp"
#include "net/http_client.hpp"
#include "util/channel.hpp"
#include "util/error.hpp"

namespace loftwise::download {

inline constexpr std::uint64_t component_download_timeout_seconds = 90;
inline constexpr int component_download_attempts = 3;

// Every component gets a folder of its own, named by its role, inside the download
// directory: components download all at once, and two whose URLs end in the same file name
// would otherwise write one file together. Fails for a role that is no plain folder name.
Result<std::filesystem::path> component_download_folder(const std::filesystem::path& download_directory, const std::string& role);

// The digest of a downloaded file as the expected digest is written: MD5 in lower-case hex
// for 32 characters, SHA-512 in Base64 otherwise; "" when the file cannot be read. Not
// called for an empty expected digest, which means "not verified".
std::string digest_like(const std::string& expected, const std::filesystem::path& file);

// Never fails as such: the record's path is present only for a file that was accepted. A
// URL that names no file ends the task abnormally (an exception), as nothing can be fetched.
// Once `stop` is requested the transfers end and no further attempt starts; the record then
// has no path. The alternate feed is read under `feed_rules`, whose release version names the
// only release a fresh digest may come from; an empty location means there is none to ask.
// Its client uses `pool`, the run's connections, when given.
LocalComponent download_componment(const parser::Component& component, const std::string& download_directory,
                                   const std::string& alternate_feed_location,
                                   const util::Sender<download::ProgressUpdate>& progress, const std::stop_token& stop = {},
                                   const parser::FeedRules& feed_rules = parser::FeedRules::of_this_installer(),
                                   std::shared_ptr<net::ConnectionPool> pool = nullptr);

}  // namespace loftwise::download
