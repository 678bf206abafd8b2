// Which file of the feed is the product archive for a machine: by "arch" key or file name,
// for each kind of machine, and the feeds that name no architecture at all.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "feed/product_choice.hpp"

namespace loftwise::parser {
namespace {

using platform::Architecture;
using platform::Machine;
using platform::OperatingSystem;

// Checks how a feed entry is given an architecture and how choose_product_file uses that to pick
// one entry for a machine. The two builders fill in a dummy digest and size, so a case is decided
// by its url and, where given, its arch key. The first test covers the reading of single entries;
// the later ones rely on those rules and check the chosen index or the error. Entry order matters
// throughout, as it settles ties and unmarked feeds.
FileEntry named(std::string url) { return FileEntry{std::move(url), "sha", 1}; }
// The fourth value is the optional arch key. It takes any text, so words outside the known set can
// be tried too.
FileEntry keyed(std::string url, std::string arch) { return FileEntry{std::move(url), "sha", 1, std::move(arch)}; }

const Machine intel_mac{Architecture::x64, OperatingSystem::Mac};
const Machine arm_mac{Architecture::arm64, OperatingSystem::Mac};
const Machine intel_linux{Architecture::x64, OperatingSystem::Linux};
const Machine arm_linux{Architecture::arm64, OperatingSystem::Linux};
// Stands for a processor the program does not recognise. Such a machine can still be served by a
// feed that marks no architecture.
const Machine other_linux{Architecture::unknown, OperatingSystem::Linux};

TEST(FileArchitecture, FromTheKeyElseFromTheName) {
  struct Case {
    FileEntry file;
    Architecture architecture;
    // Tells a stated architecture from an assumed one. An unmarked name reads as x64 with false
    // here, while the key x64 gives the same architecture with true. A key with a foreign word is
    // unknown and still true, because the entry did state something.
    bool names_one;
  };
  const Case cases[] = {
      {named("App-3.2.0-mac.zip"), Architecture::x64, false},
      {named("App-3.2.0-arm64-mac.zip"), Architecture::arm64, true},
      {named("App-3.2.0-ARM64-mac.zip"), Architecture::arm64, true},
      {named("App-3.2.0-aarch64.zip"), Architecture::arm64, true},
      {named("App-3.2.0-universal-mac.zip"), Architecture::universal, true},
      {named("App-3.2.0-Universal-mac.zip"), Architecture::universal, true},
      {named("App-3.2.0-x86_64.zip"), Architecture::x64, false},
      {named("https://cdn.example/arm64/App-3.2.0-mac.zip"), Architecture::x64, false},  // a folder is not the name
      {named("https://cdn.example/App-mac.zip?build=arm64"), Architecture::x64, false},   // nor is the query
      {keyed("App-3.2.0-arm64-mac.zip", "x64"), Architecture::x64, true},                // the key wins
      {keyed("App.zip", "universal"), Architecture::universal, true},
      {keyed("App.zip", "ppc"), Architecture::unknown, true},
      {keyed("App.zip", "ARM64"), Architecture::unknown, true},  // the keys are exact words
  };
  for (const auto& test : cases) {
    EXPECT_EQ(file_architecture(test.file), test.architecture) << test.file.url;
    EXPECT_EQ(names_architecture(test.file), test.names_one) << test.file.url;
  }
}

TEST(ProductChoice, PicksTheArchiveForTheMachine) {
  // The order inside these lists is part of each case. With arm64 first, taking the first file
  // would be wrong for an Intel machine, which must get index 1.
  const std::vector<FileEntry> arm_first{named("App-arm64-mac.zip"), named("App-mac.zip")};
  const std::vector<FileEntry> with_universal{named("App-arm64-mac.zip"), named("App-universal-mac.zip")};
  const std::vector<FileEntry> arm_only{named("App-arm64-mac.zip")};
  const std::vector<FileEntry> intel_only_keyed{keyed("App-mac.zip", "x64")};
  const std::vector<FileEntry> unmarked{named("App-mac.zip"), named("App-mac.tar.gz")};
  // Names and keys contradict each other here: the file called arm64 has the key x64, and the
  // unmarked one has the key arm64. Going by names would give the two Macs the opposite files.
  const std::vector<FileEntry> keys_beat_names{keyed("App-arm64.zip", "x64"), keyed("App.zip", "arm64")};
  const std::vector<FileEntry> two_for_arm{named("App-x.zip"), named("App-arm64-a.zip"), named("App-arm64-b.zip")};
  // The x64 Mac must pass over the unknown key at 0 and the arm64 file at 1 and take the unmarked
  // file at 2, which reads as x64.
  const std::vector<FileEntry> unknown_key_then_x64{keyed("App-riscv.zip", "riscv64"), named("App-arm64.zip"), named("App.zip")};
  struct Case {
    std::string name;
    // A reference to one of the vectors above, which outlive the table. A temporary list written
    // into a case would be gone before the loop runs.
    const std::vector<FileEntry>& files;
    Machine machine;
    std::optional<std::size_t> chosen;  // nothing: no file suits
  };
  // The unmarked feed and the marked one differ on the same unknown processor: the first gives
  // index 0, the second fails. One marked entry is thus enough to stop the fallback to the first
  // file. An x64 archive is accepted on an arm64 Mac but not on arm64 Linux.
  const Case cases[] = {
      {"intel mac, arm64 listed first", arm_first, intel_mac, 1},
      {"arm mac, arm64 listed first", arm_first, arm_mac, 0},
      {"intel linux takes the x64 one", arm_first, intel_linux, 1},
      {"arm linux", arm_first, arm_linux, 0},
      {"intel mac falls back to universal", with_universal, intel_mac, 1},
      {"arm mac prefers its own over universal", with_universal, arm_mac, 0},
      {"intel mac, arm64 only", arm_only, intel_mac, std::nullopt},
      {"intel linux, arm64 only", arm_only, intel_linux, std::nullopt},
      {"arm mac runs x64 translated", intel_only_keyed, arm_mac, 0},
      {"arm linux does not run x64", intel_only_keyed, arm_linux, std::nullopt},
      {"unmarked feed: first file on any machine", unmarked, arm_linux, 0},
      {"unmarked feed on an unknown processor", unmarked, other_linux, 0},
      {"marked feed on an unknown processor", arm_first, other_linux, std::nullopt},
      {"keys beat names, intel", keys_beat_names, intel_mac, 0},
      {"keys beat names, arm", keys_beat_names, arm_mac, 1},
      {"the first of two for one processor", two_for_arm, arm_mac, 1},
      {"an unknown key suits no machine", unknown_key_then_x64, intel_mac, 2},
  };
  for (const auto& test : cases) {
    auto choice = choose_product_file(test.files, test.machine);
    if (test.chosen) {
      ASSERT_TRUE(choice.has_value()) << test.name << ": " << choice.error().message;
      // The index is compared rather than the architecture, since two files for one processor
      // would otherwise look alike.
      EXPECT_EQ(choice->index, *test.chosen) << test.name;
    } else {
      EXPECT_FALSE(choice.has_value()) << test.name;
    }
  }
}

TEST(ProductChoice, FailureNamesTheMachineAndWhatIsOffered) {
  auto choice =
      choose_product_file({named("App-arm64-mac.zip"), keyed("App-ppc.zip", "ppc"), named("App-aarch64.zip")}, intel_mac);
  ASSERT_FALSE(choice.has_value());
  // Three files give two words: arm64 comes from two names and is listed once, while ppc is shown
  // as its key spells it, although it reads as an unknown architecture.
  EXPECT_EQ(choice.error().message, "no product archive for this machine (x64 Mac): the feed offers arm64, ppc");
  // An empty list has no first file to fall back on, so it must fail and not return index 0.
  EXPECT_FALSE(choose_product_file({}, intel_mac).has_value());
}

}  // namespace
}  // namespace loftwise::parser
