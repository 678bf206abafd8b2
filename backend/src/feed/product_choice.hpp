#pragma once
// Which of the feed's files is the product archive for this machine. Feeds of Mac apps list
// one archive per processor ("...-arm64-mac.zip" beside "...-mac.zip"); an archive built for
// another processor cannot run at all, so the choice is made before anything is fetched.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "feed/feed.hpp"
#include "platform/portable_machine.hpp"
#include "util/error.hpp"

namespace loftwise::parser {

// The page's message key when no file suits this machine; the log names the details.
inline constexpr std::string_view no_build_for_machine_message = "There is no version of this app for this computer's processor";

// What a file is built for: its "arch" key when it has one (other text than x64, arm64 or
// universal is unknown and suits no machine); else its file name, where "arm64" or
// "aarch64" means arm64, "universal" universal and anything else x64 (letters in any case).
platform::Architecture file_architecture(const FileEntry& file);

// Whether the file says what it is built for at all: an "arch" key, or a marker in its name.
bool names_architecture(const FileEntry& file);

struct ProductChoice {
  std::size_t index = 0;
  platform::Architecture architecture = platform::Architecture::x64;
  bool by_architecture = false;  // false: no file says what it is built for, the first is taken
};

// The first file built for the machine's processor; else the first universal one; on an
// arm64 Mac, else the first x64 one (it runs translated). A feed whose files say nothing of
// their architecture gives its first file, on any machine. Fails, naming the machine and
// the architectures offered, when no file suits; and for an empty list.
Result<ProductChoice> choose_product_file(const std::vector<FileEntry>& files, const platform::Machine& machine);

}  // namespace loftwise::parser
