/*
 * Picks the one feed entry to install on a given machine. A feed in which no entry names an
 * architecture is settled first, without looking at the machine. Otherwise the machine yields an
 * ordered list of acceptable architectures, and the whole feed is searched for each in turn, so
 * preference outranks feed order. The choice and the refusal text both read files through
 * file_architecture.
 */
#include "feed/product_choice.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace loftwise::parser {
namespace {

using platform::Architecture;

// The last segment of the location's path, ASCII letters lower-cased.
std::string file_name_of(std::string_view url) {
  // The query and fragment go first, since a "/" inside them would be taken for the path's last
  // one: "a/app.zip?next=/x" gives "app.zip".
  url = url.substr(0, url.find_first_of("?#"));
  auto slash = url.rfind('/');
  if (slash != std::string_view::npos) url.remove_prefix(slash + 1);
  std::string name(url);
  std::ranges::transform(name, name.begin(), [](unsigned char character) { return static_cast<char>(std::tolower(character)); });
  return name;
}

// Nothing found stays distinct from x64, because names_architecture must tell a silent name from a
// marked one; file_architecture adds the x64 default.
std::optional<Architecture> architecture_in_name(std::string_view url) {
  std::string name = file_name_of(url);
  if (name.find("arm64") != std::string::npos || name.find("aarch64") != std::string::npos) return Architecture::arm64;
  if (name.find("universal") != std::string::npos) return Architecture::universal;
  return std::nullopt;
}

std::string offered_architectures(const std::vector<FileEntry>& files) {
  std::vector<std::string> names;
  for (const FileEntry& file : files) {
    // An "arch" text that cannot be read is listed as the feed wrote it.
    std::string name = file.arch && !platform::read_architecture_name(*file.arch)
                           ? *file.arch
                           : std::string(platform::architecture_name(file_architecture(file)));
    if (std::ranges::find(names, name) == names.end()) names.push_back(std::move(name));
  }
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace

Architecture file_architecture(const FileEntry& file) {
  if (file.arch) return platform::read_architecture_name(*file.arch).value_or(Architecture::unknown);
  return architecture_in_name(file.url).value_or(Architecture::x64);
}

bool names_architecture(const FileEntry& file) { return file.arch.has_value() || architecture_in_name(file.url).has_value(); }

Result<ProductChoice> choose_product_file(const std::vector<FileEntry>& files, const platform::Machine& machine) {
  if (files.empty()) return fail("the feed lists no files, so there is no product archive to install");
  if (std::ranges::none_of(files, names_architecture)) return ProductChoice{0, file_architecture(files.front()), false};

  // Stays empty for any other processor, so even a universal file is then refused.
  std::vector<Architecture> acceptable;
  if (machine.architecture == Architecture::x64 || machine.architecture == Architecture::arm64) {
    acceptable = {machine.architecture, Architecture::universal};
    if (machine.architecture == Architecture::arm64 && machine.system == platform::OperatingSystem::Mac) {
      acceptable.push_back(Architecture::x64);
    }
  }
  // On an arm64 Mac, "app-mac.zip" before "app-arm64-mac.zip" gives index 1: arm64 is sought in
  // every file before x64 is.
  for (Architecture wanted : acceptable) {
    for (std::size_t index = 0; index < files.size(); ++index) {
      if (file_architecture(files[index]) == wanted) return ProductChoice{index, wanted, true};
    }
  }
  return fail("no product archive for this machine (" + platform::describe_machine(machine) + "): the feed offers " +
              offered_architectures(files));
}

}  // namespace loftwise::parser
