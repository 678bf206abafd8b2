#include "install/component_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>
#include <unordered_map>

namespace loftwise::install {
namespace {

// Compact, "/" and non-ASCII as they are; invalid UTF-8 throws, which becomes the error.
std::string dump(const nlohmann::ordered_json& value) { return value.dump(); }

Result<> write_whole_file(const std::filesystem::path& path, std::string_view text) {
  int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (descriptor < 0) return fail(ErrorKind::disk, std::system_category().message(errno));
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t count = ::write(descriptor, text.data() + written, text.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(descriptor);
      return fail(ErrorKind::disk, std::system_category().message(error));
    }
    written += static_cast<std::size_t>(count);
  }
  // On disk before the rename makes it the record: after a crash the file is either the
  // old record or the whole new one.
  if (::fsync(descriptor) != 0) {
    int error = errno;
    ::close(descriptor);
    return fail(ErrorKind::disk, std::system_category().message(error));
  }
  if (::close(descriptor) != 0) return fail(ErrorKind::disk, std::system_category().message(errno));
  return {};
}

}  // namespace

// Written beside the record under another name, then renamed over it: a crash or a full disk
// halfway never leaves half a record for the installed product to read.
Result<> replace_file(const std::filesystem::path& path, std::string_view text) {
  auto temporary = path;
  temporary += ".tmp";
  if (auto written = write_whole_file(temporary, text); !written) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return written;
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return fail(ErrorKind::disk, error.message());
  }
  return {};
}

namespace {

nlohmann::ordered_json as_json(const download::LocalComponent& component) {
  nlohmann::ordered_json value;
  value["role"] = component.role;
  value["version"] = component.version;
  value["size"] = component.size;
  value["md5"] = component.md5;
  value["path"] = component.path ? nlohmann::ordered_json(*component.path) : nlohmann::ordered_json(nullptr);
  return value;
}

}  // namespace

std::filesystem::path installed_component_location(const std::filesystem::path& component_dir, const std::string& role) {
  auto location = component_dir / role;
  if (role == "node_modules") {
    std::error_code error;
    if (!std::filesystem::exists(location, error)) return component_dir / "node_modules.asar";
  }
  return location;
}

std::string to_json(const download::LocalComponent& component) { return dump(as_json(component)); }

Result<> write_components_json(const std::filesystem::path& record_file, const std::filesystem::path& component_dir,
                               std::span<const download::LocalComponent> components) {
  std::unordered_map<std::string, download::LocalComponent> installed;
  for (const auto& component : components) {
    installed.insert_or_assign(component.role,
                               download::LocalComponent{component.role, component.version, component.size, component.md5,
                                                        installed_component_location(component_dir, component.role).string()});
  }

  std::string text = "{";
  try {
    for (const auto& [role, component] : installed) {
      if (text.size() > 1) text += ',';
      text += dump(nlohmann::ordered_json(role));
      text += ':';
      text += to_json(component);
    }
  } catch (const nlohmann::json::exception& error) {
    return fail(ErrorKind::disk, error.what());
  }
  text += '}';
  return replace_file(record_file, text);
}

}  // namespace loftwise::install
