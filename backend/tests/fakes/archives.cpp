#include "fakes/archives.hpp"

#include <stdexcept>
#include <vector>

#include "support.hpp"
#include "util/process.hpp"

namespace loftwise::testing {

std::filesystem::path archiver_for_tests() { return std::filesystem::path(LOFTWISE_BINARY_DIR) / "bin" / "7z"; }

std::filesystem::path archiver_killed_by_signal(const std::filesystem::path& folder, const std::string& only_for) {
  auto script = folder / "7z-killed-by-signal";
  // The archive is the third argument: x -y <archive> -o<folder>.
  write_file(script, "#!/bin/sh\ncase \"$3\" in *'" + only_for + "'*) ulimit -f 0;; esac\nexec '" +
                         archiver_for_tests().string() + "' \"$@\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

void write_tree(const std::filesystem::path& root, const std::map<std::string, std::string>& files) {
  for (const auto& [relative, content] : files) {
    auto path = root / relative;
    std::filesystem::create_directories(path.parent_path());
    write_file(path, content);
  }
}

void pack_folder(const std::filesystem::path& staging, const std::filesystem::path& archive) {
  // 7z stores a path given on the command line under its last component, so naming each
  // top-level entry puts it at the top of the archive.
  std::filesystem::remove(archive);  // 7z a would add to an existing archive
  // -snl stores links as links, as a Mac bundle's frameworks need them; without it 7z
  // would store copies of what they point to.
  std::vector<std::string> arguments{"a", "-bd", "-y", "-snl", archive.string()};
  for (const auto& entry : std::filesystem::directory_iterator(staging)) arguments.push_back(entry.path().string());
  auto outcome = util::run_process(archiver_for_tests().string(), arguments);
  if (!outcome || outcome->exit_code != 0) {
    throw std::runtime_error("7z could not pack " + archive.string() + ": " +
                             (outcome ? outcome->standard_error : outcome.error().text()));
  }
}

void make_archive(const std::filesystem::path& archive, const std::map<std::string, std::string>& files) {
  auto staging = archive.parent_path() / (archive.filename().string() + ".staging");
  std::filesystem::create_directories(staging);
  write_tree(staging, files);
  pack_folder(staging, archive);
  std::filesystem::remove_all(staging);
}

}  // namespace loftwise::testing
