/*
 * Builds the path of a product's folder under the user's data folder and creates folders on
 * demand, reporting failures as disk errors.
 */
#include "install/user_folders.hpp"

#include <system_error>

#include "platform/platform.hpp"

namespace loftwise::util {

Result<std::filesystem::path> get_appdata_dir(std::string_view name) {
  auto data = platform::user_data_dir();
  if (!data) return fail(ErrorKind::disk, "Could not find app data directory");
  return *data / name;
}

Result<std::filesystem::path> make_dir_exist(std::filesystem::path path) {
  std::error_code error;
  // A failed check also yields false and falls through to the creation, whose own error is then
  // reported.
  if (std::filesystem::exists(path, error)) return path;
  std::filesystem::create_directories(path, error);
  if (error) return fail(ErrorKind::disk, error.message());
  return path;
}

}  // namespace loftwise::util
