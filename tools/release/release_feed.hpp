#pragma once
// Writing a release feed ("latest-mac.yml") from the release's archives, in the shape the
// installer's feed reader reads, and renewing the expiry of one already written. Everything
// is checked before anything is written; the feed and its signature are put in place through
// temporary files and renames, so a refusal or a failure leaves the release folder as it was.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feed/feed.hpp"
#include "platform/portable_machine.hpp"
#include "util/error.hpp"

namespace loftwise::release {

inline constexpr std::string_view feed_file_name = "latest-mac.yml";
inline constexpr std::string_view signature_suffix = ".sig";

// Architectures are the installer's own (platform::Architecture, named and read by
// portable_machine, inferred from a file name by feed/product_choice), so the tool cannot
// write a name or an "arch" key the installer would read as something else.
struct ProductInput {
  std::filesystem::path file;
  // Said outright (ARCH=FILE); else what the installer takes the published file name for.
  std::optional<platform::Architecture> architecture;
};

// One --product argument: FILE, or ARCH=FILE where ARCH is x64, arm64 or universal.
ProductInput read_product_argument(std::string_view argument);

struct ComponentInput {
  std::string role;
  std::string version;
  std::filesystem::path file;
};

struct FeedRequest {
  std::filesystem::path out;
  std::string version;
  std::string base_url;
  // Further places every archive is published under, with the same file names ("mirrors:"
  // of each file and component, in this order).
  std::vector<std::string> mirror_base_urls;
  std::vector<ProductInput> products;
  std::vector<ComponentInput> components;
  std::optional<std::string> app_id;
  std::optional<std::string> minimum_system_version;
  std::optional<std::uint32_t> expires_in_days;
  std::optional<std::filesystem::path> key_file;
  std::optional<std::filesystem::path> branding;
  bool allow_older = false;
};

// The two clocks a release reads: the wall clock (expiry is always counted from the real
// now) and SOURCE_DATE_EPOCH (the release date of a reproducible build), given explicitly so
// tests can fix them.
struct ReleaseClock {
  std::time_t now = 0;
  std::optional<std::time_t> source_date_epoch;
  static ReleaseClock from_system();  // SOURCE_DATE_EPOCH read from the environment
};

// What was written and where the vendor publishes each piece.
struct WrittenRelease {
  std::string feed_text;
  std::vector<std::string> warnings;
  std::vector<std::string> placement;  // one line per file: what goes where
};

// The file name as one path segment of a URL: every byte but letters, digits and "-._~"
// percent-encoded.
std::string percent_encode_file_name(std::string_view name);

// The text is a double-quoted YAML scalar that reads back as exactly `text`.
std::string yaml_quoted(std::string_view text);

// A feed as the installer reads it, before it chooses anything for the machine at hand:
// the body decoded (byte-order mark, Content-Type's charset, UTF-8), read by the installer's
// feed reader, every location made absolute against `base`. Nothing is appended, so the
// components are the feed's own and every file is there, whatever processor reads it.
Result<parser::Config> read_published_feed(std::string_view body, std::optional<std::string_view> content_type,
                                           std::string_view base);

Result<WrittenRelease> write_release(const FeedRequest& request, const ReleaseClock& clock);

// Moves the expiry of OUT/latest-mac.yml to now + days and signs it again with the key,
// keeping every other line as it is. Only a feed that OUT/latest-mac.yml.sig shows to be the
// vendor's is signed again: the signature must be valid under the key's own public key, or
// under one in `previous_key_file` (the public key, as public-key prints it, of the key the
// feed was signed with before a change of keys). Renewing is what a schedule runs unattended
// over the published folder, so without the check it would sign whatever someone put there.
Result<WrittenRelease> renew_release(const std::filesystem::path& out, std::uint32_t expires_in_days,
                                     const std::filesystem::path& key_file, const ReleaseClock& clock,
                                     const std::optional<std::filesystem::path>& previous_key_file = std::nullopt);

}  // namespace loftwise::release
