// Unpacking component archives with the real 7z: signatures, error texts, exit codes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "fakes/archives.hpp"
#include "support.hpp"
#include "install/extraction.hpp"
#include "util/logging.hpp"

namespace loftwise::util {
namespace {

using testing::read_file;
using testing::write_file;

// Exercises the unpacking of one archive: extract_with_progress checks the file's signature and
// then runs the archiver, while extract_7z_with_progress is called directly where just the
// archiver's outcome matters. Real archives and the real 7z show that files arrive; a shell script
// put in its place by fake_archiver() shows the exact arguments and lets a test choose the exit
// code. Both reach the code through use_archiver, a setting outside the fixture that TearDown
// resets. Errors are checked by their text, exit codes also by the log line.
class Extraction : public ::testing::Test {
 protected:
  void SetUp() override { use_archiver(testing::archiver_for_tests()); }
  void TearDown() override { use_archiver(std::nullopt); }

  // A stand-in archiver that records its argv, one per line, and exits with `code`.
  std::filesystem::path fake_archiver(int code) {
    auto script = folder_.path() / "fake-7z";
    // $0 is the script's own path, so the log lands beside it as fake-7z.log. It is appended to,
    // so a test that compares its content removes it between runs; it exists only if the script
    // was started with arguments.
    write_file(script,
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$0.log\"; done\nexit " + std::to_string(code) + "\n");
    ::chmod(script.c_str(), 0755);
    use_archiver(script);
    return script;
  }

  testing::TemporaryFolder folder_;
  // Blanks and a quote in the target keep it one argument, "-o" glued to it.
  std::filesystem::path target_ = folder_.path() / "component dir's \"target\"";
};

TEST_F(Extraction, UnpacksZipAnd7zIntoATargetWithBlanks) {
  for (std::string name : {"bundle.zip", "bundle.7z"}) {
    auto archive = folder_.path() / name;
    // Both rounds unpack into the same target. The archive's name is part of the text, so the
    // second round cannot pass on the file the first one left.
    testing::make_archive(archive, {{"plugins/readme.txt", "plugin " + name}, {"top.bin", std::string(5000, 'x')}});
    logging::Capture capture;
    auto result = extract_with_progress(archive.string(), target_.string());
    ASSERT_TRUE(result.has_value()) << name << ": " << result.error().text();
    EXPECT_EQ(read_file(target_ / "plugins" / "readme.txt"), "plugin " + name);
    EXPECT_EQ(read_file(target_ / "top.bin"), std::string(5000, 'x'));
    EXPECT_TRUE(capture.contains("command exit status Some(0)"));
    EXPECT_TRUE(std::filesystem::exists(archive)) << "extraction leaves the archive alone";
  }
}

TEST_F(Extraction, ExistingFilesAreOverwrittenWithoutAQuestion) {
  auto archive = folder_.path() / "node_modules.zip";
  testing::make_archive(archive, {{"node_modules.asar_tmp", "new package"}});
  std::filesystem::create_directories(target_);
  // The old text is the longer one: overwriting without cutting it would leave its end behind the
  // new content. A question from 7z would have nobody to answer it.
  write_file(target_ / "node_modules.asar_tmp", "old package, longer than the new one");
  ASSERT_TRUE(extract_with_progress(archive.string(), target_.string()).has_value());
  EXPECT_EQ(read_file(target_ / "node_modules.asar_tmp"), "new package");
}

TEST_F(Extraction, DamagedArchiveIsAnErrorWithTheExitCode) {
  auto archive = folder_.path() / "damaged.7z";
  // Incompressible content, so that cutting the file cuts into the packed data.
  std::string noise(100000, '\0');
  std::uint32_t state = 12345;
  // Same bytes in every run, from a fixed seed. The multiplication wraps at 32 bits: 12345 leads
  // to 21562465348, which wraps to 87628868, and its top byte is 5.
  for (auto& byte : noise) byte = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
  testing::make_archive(archive, {{"payload.bin", noise}});
  auto bytes = read_file(archive);
  write_file(archive, bytes.substr(0, 1000));  // header intact, data cut short

  logging::Capture capture;
  auto result = extract_with_progress(archive.string(), target_.string());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "exec 7z error, error code Some(2)");
  EXPECT_TRUE(capture.contains("command exit status Some(2)"));
}

TEST_F(Extraction, FilesThatAreNoArchiveAreRefusedBeforeTheArchiverRuns) {
  auto archiver = fake_archiver(0);
  struct Case {
    std::string name;
    std::string content;
    std::string error;
  };
  // Fewer than four bytes cannot fill the signature buffer, which gives the first error; four or
  // more that match nothing give the second. "almost.7z" differs from a real 7z signature in its
  // fourth byte, AE instead of AF. The explicit lengths keep the zero bytes, at which a plain
  // literal would end.
  const Case cases[] = {
      {"empty.zip", "", "failed to fill whole buffer"},
      {"three.zip", std::string("PK\x03", 3), "failed to fill whole buffer"},
      {"data.gz", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8), "Unknown file format."},
      {"data.tar", std::string("ustar\0", 6) + std::string(506, '\0'), "Unknown file format."},
      {"almost.7z", std::string("7z\xBC\xAE\x27\x1C", 6), "Unknown file format."},
  };
  for (const auto& test : cases) {
    write_file(folder_.path() / test.name, test.content);
    auto result = extract_with_progress((folder_.path() / test.name).string(), target_.string());
    ASSERT_FALSE(result.has_value()) << test.name;
    EXPECT_EQ(result.error().text(), test.error) << test.name;
  }
  EXPECT_FALSE(std::filesystem::exists(archiver.string() + ".log")) << "the archiver was started";

  // A missing file fails when it is opened, with the system's own text and not a signature error.
  auto missing = extract_with_progress((folder_.path() / "missing.zip").string(), target_.string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "No such file or directory");
}

// Only the first four bytes decide; the rest goes to the archiver with one argument each.
TEST_F(Extraction, SignatureAloneDecidesAndTheCommandLineIsFixed) {
  auto archiver = fake_archiver(0);
  const std::string signatures[] = {std::string("7z\xBC\xAF", 4) + "anything", std::string("PK\x03\x04", 4)};
  for (const auto& content : signatures) {
    // The script appends, so without this the second round would compare against two command
    // lines.
    std::filesystem::remove(archiver.string() + ".log");
    auto archive = folder_.path() / "my archive";
    write_file(archive, content);
    ASSERT_TRUE(extract_with_progress(archive.string(), target_.string()).has_value());
    // One line per argument: the blank in "my archive" and the blanks and quotes in the target
    // split nothing, so the arguments go to the program without passing through a shell.
    EXPECT_EQ(read_file(archiver.string() + ".log"), "x\n-y\n" + archive.string() + "\n-o" + target_.string() + "\n");
  }
}

TEST_F(Extraction, ExitCodesZeroAndOneSucceedTwoAndMoreFail) {
  struct Case {
    int code;
    std::optional<std::string> error;
  };
  // Exit code 1 is 7z's warning, after which the files are there, so it counts as success.
  // Anything from 2 up fails and carries its number; 255 is the largest a process can return.
  const Case cases[] = {{0, std::nullopt},
                        {1, std::nullopt},
                        {2, "exec 7z error, error code Some(2)"},
                        {7, "exec 7z error, error code Some(7)"},
                        {255, "exec 7z error, error code Some(255)"}};
  for (const auto& test : cases) {
    fake_archiver(test.code);
    logging::Capture capture;
    auto result = extract_7z_with_progress("whatever.zip", target_.string());
    EXPECT_TRUE(capture.contains("command exit status Some(" + std::to_string(test.code) + ")"));
    if (test.error) {
      ASSERT_FALSE(result.has_value()) << test.code;
      EXPECT_EQ(result.error().text(), *test.error);
    } else {
      EXPECT_TRUE(result.has_value()) << test.code;
    }
  }
}

// The real 7z, ended by the system halfway through: it has no exit code, and what it left
// behind is no extracted archive.
TEST_F(Extraction, ArchiverEndedBySignalIsAFailure) {
  auto archive = folder_.path() / "bundle.zip";
  testing::make_archive(archive, {{"plugins/readme.txt", "plugin"}});
  use_archiver(testing::archiver_killed_by_signal(folder_.path()));
  logging::Capture capture;
  auto result = extract_with_progress(archive.string(), target_.string());
  ASSERT_FALSE(result.has_value());
  // "None" stands where an exit code would be "Some(n)". Treating a missing code as 0 would pass a
  // half-unpacked folder off as complete.
  EXPECT_EQ(result.error().text(), "exec 7z error, error code None");
  EXPECT_TRUE(capture.contains("command exit status None"));
}

TEST_F(Extraction, ArchiverThatCannotBePreparedOrStarted) {
  // Nothing is at this path, so it fails while the archiver is being prepared, with a different
  // text from one that is found but will not start.
  use_archiver(folder_.path() / "no-7z-here");
  auto missing = extract_7z_with_progress("a.zip", target_.string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "failed to create `7z` binary command");

  // Executable but not a program the system can start.
  auto broken = folder_.path() / "broken-7z";
  // The literal is split because a hex escape takes every hex digit that follows, and the E of ELF
  // is one. The length is 1 + 11 = 12 bytes.
  write_file(broken, std::string("\x7f"
                                 "ELF garbage",
                                 12));
  ::chmod(broken.c_str(), 0755);
  use_archiver(broken);
  logging::Capture capture;
  auto unstartable = extract_7z_with_progress("a.zip", target_.string());
  ASSERT_FALSE(unstartable.has_value());
  EXPECT_EQ(unstartable.error().text(), "exec 7z error");
  // The returned text stays general and has no code, as no process ever ran; the system's reason
  // is found in the log.
  EXPECT_TRUE(capture.contains("Exec format error"));
}

TEST(ArchiverLocation, DefaultsToThe7zBesideOurExecutable) {
  // There is no fixture here to choose an archiver, so the default is set explicitly and does not
  // depend on the tests before.
  use_archiver(std::nullopt);
  auto prepared = prepare_archiver();
  ASSERT_TRUE(prepared.has_value()) << "tests run from the build's bin folder, where 7z is placed";
  EXPECT_EQ(prepared->filename(), "7z");
  // /proc/self/exe is a link to the running test program, so it is resolved before its folder is
  // taken. Resolving both sides keeps a build folder reached through a link from failing the
  // comparison.
  EXPECT_EQ(std::filesystem::canonical(prepared->parent_path()), std::filesystem::canonical("/proc/self/exe").parent_path());
}

}  // namespace
}  // namespace loftwise::util
