#pragma once
// Small helpers shared by the tests.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "bridge/shell.hpp"
#include "util/error.hpp"

namespace loftwise::testing {

// A fresh folder under the system's temporary folder, removed with everything inside when
// the object goes.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable (or unsets it, for nullptr) and restores the old value.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, const char* value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  bool had_value_ = false;
  std::string old_value_;
};

// Calls a page command through the dispatch, the way the window shell does, and waits
// for its answer.
Result<nlohmann::json> call_command(bridge::Shell& shell, std::string name, nlohmann::json arguments = nlohmann::json::object());

// A tmpfs of `bytes` mounted at `folder` (created when missing) for as long as the object
// lives: a small file system of its own, to run out of space on. Tests run as root; where
// mounting is not allowed, mounted() is false and the test should skip.
class ScopedTmpfs {
 public:
  ScopedTmpfs(std::filesystem::path folder, std::uint64_t bytes);
  ~ScopedTmpfs();
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& problem() const { return problem_; }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string problem_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace loftwise::testing
