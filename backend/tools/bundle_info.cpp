// Finishes the macOS app bundle after the link: writes Contents/Info.plist and checks that
// the executable and the 7z beside it are in place. Run by the Mac build (cmake/macos.cmake):
//   loftwise-bundle-info <folder holding the bundle> <installer name> <identifier> <version>
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/portable_bundle.hpp"

int main(int argc, char** argv) {
  using namespace loftwise::platform;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <folder holding the bundle> <installer name> <identifier> <version>\n", argv[0]);
    return 2;
  }
  std::filesystem::path folder = argv[1];
  auto layout = bundle_layout(argv[2]);
  if (!layout) {
    std::fprintf(stderr, "%s\n", layout.error().text().c_str());
    return 1;
  }
  for (const auto& needed : {layout->executable, layout->archiver}) {
    if (!std::filesystem::is_regular_file(folder / needed)) {
      std::fprintf(stderr, "the bundle lacks %s\n", needed.c_str());
      return 1;
    }
  }
  auto plist = info_plist(
      {.name = argv[2], .identifier = argv[3], .version = argv[4], .executable = layout->executable.filename().string()});
  if (!plist) {
    std::fprintf(stderr, "%s\n", plist.error().text().c_str());
    return 1;
  }
  std::ofstream file(folder / layout->info_plist, std::ios::binary | std::ios::trunc);
  file << *plist;
  if (!file.flush()) {
    std::fprintf(stderr, "cannot write %s\n", (folder / layout->info_plist).c_str());
    return 1;
  }
  return 0;
}
