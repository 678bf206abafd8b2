/*
 * Keeps a version floor in a small JSON file that only ever rises. Recording first reads the old
 * value through read_recorded_version, so its checks guard each write, and the file is rewritten
 * only for a strictly higher release version.
 */
#include "install/version_record.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "feed/release_version.hpp"
#include "util/file_replacement.hpp"
#include "util/text.hpp"

namespace loftwise::install {

Result<std::optional<std::string>> read_recorded_version(const std::filesystem::path& record_file) {
  std::error_code error;
  auto status = std::filesystem::symlink_status(record_file, error);
  // Tested before the error code, which may also be set for a missing file; the other order could
  // turn a first installation into a failure.
  if (status.type() == std::filesystem::file_type::not_found) return std::nullopt;
  if (error) return fail(ErrorKind::disk, error.message());
  std::ifstream file(record_file, std::ios::binary);
  if (!file) return fail(ErrorKind::disk, "it cannot be opened");
  std::ostringstream text;
  text << file.rdbuf();
  // The false turns exceptions off, so malformed text comes back as a discarded value.
  auto value = nlohmann::json::parse(text.str(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return fail("it is not a JSON object");
  auto version = value.find("version");
  if (version == value.end() || !version->is_string()) return fail("it names no version");
  auto recorded = version->get<std::string>();
  if (!parser::read_release_version(recorded)) return fail("its version " + util::quoted(recorded) + " is not a release version");
  return recorded;
}

Result<> record_installed_version(const std::filesystem::path& record_file, std::string_view version) {
  auto installed = parser::read_release_version(version);
  if (!installed) return {};  // no order to keep; what is recorded stays
  auto recorded = read_recorded_version(record_file);
  if (!recorded) return std::unexpected(recorded.error());
  if (*recorded) {
    // Safe to dereference below, since read_recorded_version returns only strings that parse as
    // release versions.
    auto recorded_version = parser::read_release_version(**recorded);
    // With 3.2.0 recorded, installing 3.1.0 or 3.2.0 again succeeds without touching the file;
    // 3.3.0 replaces it.
    if (parser::compare_release_versions(*installed, *recorded_version) != std::strong_ordering::greater) return {};
  }
  nlohmann::ordered_json value;
  value["version"] = std::string(version);
  return util::replace_file(record_file, value.dump());
}

}  // namespace loftwise::install
