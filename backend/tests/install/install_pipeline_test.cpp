// The whole installation in-process: a loopback server serves the feed and its archives,
// the real 7z unpacks them, the test shell records every event, HOME is a temporary folder.
#include <gtest/gtest.h>

#include <thread>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "install/install_pipeline.hpp"
#include "fakes/archives.hpp"
#include "fakes/http_server.hpp"
#include "shell/test_shell.hpp"
#include "support.hpp"
#include "download/digest.hpp"
#include "install/extraction.hpp"
#include "util/logging.hpp"
#include "util/process.hpp"

namespace loftwise {
namespace {

using nlohmann::json;
using testing::read_file;
using testing::write_file;

struct FeedComponent {
  std::string role;
  std::uint64_t size;                         // as the feed announces it
  std::map<std::string, std::string> files;  // archive content
  std::string extension = ".zip";
};

class InstallPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    util::use_archiver(testing::archiver_for_tests());
    std::filesystem::create_directories(work_);
    // Each test publishes under its own path: the feed cache lives as long as the process.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    feed_path_ = std::string("/releases/") + test->name() + "/latest-mac.yml";
    info_ = {"biz", test->name(), "My App", "com.example.myapp", "brand", server_.url(feed_path_)};
    options_.config_server = server_.origin();
  }
  void TearDown() override { util::use_archiver(std::nullopt); }

  // Packs the archives, serves them beside the feed and serves the feed itself at `path`.
  void publish(const std::vector<FeedComponent>& components, std::optional<std::uint64_t> product_size = std::nullopt,
               const std::string& path = "") {
    auto product = work_ / "product.zip";
    testing::make_archive(product, product_files_);
    if (damage_product_) write_file(product, read_file(product).substr(0, 300));
    std::string yaml = "version: 2.5.0\nfiles:\n  - url: product.zip\n    sha512: " + *util::calc_sha512(product, true) +
                       "\n    size: " + std::to_string(product_size.value_or(std::filesystem::file_size(product))) +
                       "\ncomponments:" + (components.empty() ? " []\n" : "\n");
    auto folder = (path.empty() ? feed_path_ : path);
    folder = folder.substr(0, folder.rfind('/') + 1);
    server_.serve_file(folder + "product.zip", product.string());
    for (const auto& component : components) {
      auto archive = work_ / (component.role + component.extension);
      testing::make_archive(archive, component.files);
      server_.serve_file(folder + archive.filename().string(), archive.string());
      yaml += "  - role: " + component.role + "\n    version: '1." + std::to_string(component.size) + "'\n    url: " +
              archive.filename().string() + "\n    md5: " + *util::calc_md5(archive, false) +
              "\n    size: " + std::to_string(component.size) + "\n";
    }
    server_.serve(path.empty() ? feed_path_ : path, testing::Reply::text(yaml));
  }

  std::vector<json> states() const {
    std::vector<json> parsed;
    for (const auto& event : shell_.events_named("install_state_changed")) parsed.push_back(json::parse(event.payload));
    return parsed;
  }
  // Every state but the progress task's Downloading events, which may interleave with the
  // Installing ones.
  std::vector<json> states_without_download_progress() const {
    std::vector<json> kept;
    bool first_downloading = true;
    for (auto& state : states()) {
      if (state["state"] == "Downloading" && !first_downloading) continue;
      if (state["state"] == "Downloading") first_downloading = false;
      kept.push_back(state);
    }
    return kept;
  }
  static json state(const char* word, json role, json progress, json total) {
    return {{"state", word}, {"role", role}, {"progress", progress}, {"total_bytes", total}};
  }

  std::filesystem::path appdata() const { return home_.path() / ".local" / "share" / "My App"; }
  std::filesystem::path bundle() const { return home_.path() / "Applications" / "My App.app"; }
  std::vector<std::filesystem::path> files_in_cache() const {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(appdata() / "installer-cache")) {
      if (!entry.is_directory()) files.push_back(entry.path());
    }
    return files;
  }

  testing::TemporaryFolder home_;
  testing::ScopedEnvironment home_variable_{"HOME", home_.path().c_str()};
  testing::ScopedEnvironment data_variable_{"XDG_DATA_HOME", nullptr};
  std::filesystem::path work_ = home_.path() / "work";
  testing::HttpServer server_;
  shell::TestShell shell_;
  std::string feed_path_;
  AppInfo info_;
  InstallOptions options_;
  std::map<std::string, std::string> product_files_{{"My App.app/Contents/Info.plist", "<plist/>"},
                                                    {"My App.app/Contents/MacOS/my app", "binary"}};
  bool damage_product_ = false;
};

TEST_F(InstallPipeline, SuccessfulRunInstallsEverythingAndReportsEachStage) {
  std::filesystem::create_directories(bundle() / "Contents");
  write_file(bundle() / "Contents" / "stale.txt", "from the previous version");
  publish({{"plugins", 10, {{"plugins/a.txt", "plugins"}}},
           {"node_modules", 30, {{"node_modules.asar_tmp", "package"}}, ".7z"},
           {"fonts", 60, {{"fonts/f.ttf", "font"}}}});

  logging::set_debug(true);
  logging::Capture capture;
  auto result = run_install(shell_, info_, options_);
  logging::set_debug(false);
  ASSERT_TRUE(result.has_value()) << result.error().text();

  EXPECT_EQ(states_without_download_progress(),
            (std::vector<json>{state("Parsing", nullptr, nullptr, nullptr), state("Downloading", nullptr, 0.0, 0),
                               state("Installing", "plugins", 0.0, 100), state("Installing", "node_modules", 9.0, 100),
                               state("Installing", "fonts", 36.0, 100), state("Installing", "installer", nullptr, nullptr)}));
  const std::uint64_t total = 100 + std::filesystem::file_size(work_ / "product.zip");
  std::vector<json> progress;
  for (auto& sent : states()) {
    if (sent["state"] == "Downloading" && sent["total_bytes"] != 0) progress.push_back(sent);
  }
  ASSERT_FALSE(progress.empty());
  for (auto& sent : progress) {
    EXPECT_EQ(sent["total_bytes"], total);
    EXPECT_LE(sent["progress"].get<double>(), 100.0);
  }
  EXPECT_EQ(progress.back()["progress"], 100.0) << "the real archives are larger than the feed says";

  EXPECT_EQ(read_file(bundle() / "Contents" / "MacOS" / "my app"), "binary");
  EXPECT_FALSE(std::filesystem::exists(bundle() / "Contents" / "stale.txt")) << "the old bundle is replaced";
  auto components = appdata() / "com.example.myapp";
  EXPECT_EQ(read_file(components / "plugins" / "a.txt"), "plugins");
  EXPECT_EQ(read_file(components / "node_modules.asar"), "package");
  EXPECT_EQ(read_file(components / "fonts" / "f.ttf"), "font");
  EXPECT_TRUE(files_in_cache().empty()) << files_in_cache().front();

  auto record = json::parse(read_file(appdata() / "componments.json"));
  ASSERT_EQ(record.size(), 3u);
  EXPECT_EQ(record["node_modules"]["path"], (components / "node_modules.asar").string());
  EXPECT_EQ(record["fonts"], (json{{"role", "fonts"}, {"version", "1.60"}, {"size", 60},
                                   {"md5", record["fonts"]["md5"]}, {"path", (components / "fonts").string()}}));

  EXPECT_TRUE(capture.contains("get config finish, version: 2.5.0"));
  EXPECT_TRUE(capture.contains("total download size: " + std::to_string(total)));
  EXPECT_TRUE(capture.contains("Download finished"));
  EXPECT_TRUE(capture.contains("write components.json"));
  EXPECT_TRUE(capture.contains("run installer: [\"x\", \"-y\", \"" + appdata().string() + "/installer-cache/installer/product.zip\", \"-o" +
                               home_.path().string() + "/Applications/\"]"));
  EXPECT_TRUE(capture.contains("command exit status Some(0)"));
  EXPECT_TRUE(capture.contains("installer completed"));
  EXPECT_TRUE(capture.contains("Removed installer file"));
  EXPECT_EQ(capture.count("sudo command"), 0u) << "a bundle the user may remove needs no prompt";
}

TEST_F(InstallPipeline, FeedWithOnlyTheInstaller) {
  publish({});
  auto result = run_install(shell_, info_, options_);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(states_without_download_progress(),
            (std::vector<json>{state("Parsing", nullptr, nullptr, nullptr), state("Downloading", nullptr, 0.0, 0),
                               state("Installing", "installer", nullptr, nullptr)}));
  EXPECT_EQ(read_file(appdata() / "componments.json"), "{}");
  EXPECT_EQ(read_file(bundle() / "Contents" / "Info.plist"), "<plist/>");
  EXPECT_TRUE(files_in_cache().empty());
}

TEST_F(InstallPipeline, SizesAllZeroSendProgressAsNull) {
  publish({{"plugins", 0, {{"plugins/a", "a"}}}, {"fonts", 0, {{"fonts/f", "f"}}}}, 0);
  ASSERT_TRUE(run_install(shell_, info_, options_).has_value());
  auto sent = states();
  ASSERT_GE(sent.size(), 6u);
  for (std::size_t index = 2; index < sent.size(); ++index) {
    EXPECT_TRUE(sent[index]["progress"].is_null()) << sent[index];
    if (sent[index]["role"] != "installer") EXPECT_EQ(sent[index]["total_bytes"], 0) << sent[index];
  }
}

TEST_F(InstallPipeline, EmptyFeedLocationFallsBackToTheConfigurationServer) {
  info_.feed_url = "";
  info_.business = "fallback-business";
  publish({{"plugins", 10, {{"plugins/a", "a"}}}}, std::nullopt, "/config/mac/fallback-business/" + info_.product + "/brand/latest-mac.yml");
  auto result = run_install(shell_, info_, options_);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_TRUE(std::filesystem::exists(bundle() / "Contents" / "Info.plist"));
  EXPECT_EQ(server_.requests_for("/config/mac/fallback-business/" + info_.product + "/brand/latest-mac.yml").size(), 1u);
}

TEST_F(InstallPipeline, ComponentThatCannotBeObtainedLeavesTheApplicationsFolderAlone) {
  std::filesystem::create_directories(bundle());
  write_file(bundle() / "old.txt", "old");
  publish({{"plugins", 10, {{"plugins/a", "a"}}}, {"fonts", 60, {{"fonts/f", "f"}}}});
  server_.serve(feed_path_.substr(0, feed_path_.rfind('/') + 1) + "fonts.zip", testing::Reply::text("gone", 404));

  logging::Capture capture;
  auto result = run_install(shell_, info_, options_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "Download failed");
  auto messages = capture.messages();
  auto finished = std::ranges::find(messages, "Download finished");
  EXPECT_NE(finished, messages.end());
  EXPECT_EQ(read_file(bundle() / "old.txt"), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(bundle().parent_path()), {}), 1);
  EXPECT_FALSE(std::filesystem::exists(appdata() / "com.example.myapp" / "plugins")) << "no extra component is unpacked";
  for (auto& sent : states()) EXPECT_NE(sent["state"], "Installing");
}

TEST_F(InstallPipeline, DownloadTaskEndingAbnormallyEndsTheRun) {
  publish({});
  // A location that names no file cannot be fetched at all, which ends its task abnormally.
  server_.serve(feed_path_, testing::Reply::text("version: 1\nfiles:\n  - url: product.zip\n    sha512: ''\n    size: 1\n"
                                                 "componments:\n  - role: plugins\n    version: '1'\n    url: 'mailto:x'\n"
                                                 "    md5: ''\n    size: 1\n"));
  logging::Capture capture;
  auto result = run_install(shell_, info_, options_);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().text().starts_with("task failed: ")) << result.error().text();
  EXPECT_TRUE(capture.contains("Failed to download files: task failed: "));
  EXPECT_FALSE(capture.contains("Download finished"));
  // The run does not stop the product's download, which goes on by itself; it must be over
  // before the test's folders and the process go away under it.
  EXPECT_TRUE(capture.wait_for("end download component installer", std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST_F(InstallPipeline, ArchiverFailingOnTheProductArchiveEndsTheRun) {
  damage_product_ = true;
  publish({{"plugins", 10, {{"plugins/a", "a"}}}});
  logging::Capture capture;
  auto result = run_install(shell_, info_, options_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "exec 7z error, error code Some(2)");
  EXPECT_TRUE(capture.contains("command exit status Some(2)"));
  EXPECT_TRUE(capture.contains("7z output: "));
  EXPECT_TRUE(capture.contains("Failed to run installer"));
  EXPECT_FALSE(capture.contains("installer completed"));
  EXPECT_TRUE(std::filesystem::exists(appdata() / "com.example.myapp" / "plugins" / "a")) << "components stay installed";
}

TEST_F(InstallPipeline, ArchiverThatCannotBePreparedEndsTheRun) {
  publish({});
  util::use_archiver(work_ / "no-7z");
  auto result = run_install(shell_, info_, options_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "failed to create `7z` binary command");
}

TEST_F(InstallPipeline, NameThatIsNoSingleFolderNameIsRefusedBeforeAnythingIsTouched) {
  publish({});
  for (std::string name : {"../evil", "a/b", "..", ""}) {
    info_.name = name;
    auto result = run_install(shell_, info_, options_);
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_TRUE(result.error().text().starts_with("invalid application name")) << result.error().text();
  }
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".local"));
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "Applications"));
}

// A bundle that the user's own rights cannot remove: the administrator path is taken once.
// Tests run as root, where permissions stop nothing, so the bundle is made immutable.
class UndeletableBundle : public InstallPipeline {
 protected:
  void SetUp() override {
    InstallPipeline::SetUp();
    std::filesystem::create_directories(bundle());
    write_file(bundle() / "old.txt", "old");
    auto made = util::run_process("chattr", {"+i", bundle().string()});
    if (!made || made->exit_code != 0) GTEST_SKIP() << "chattr +i is not available here";
    immutable_ = true;
    write_file(fake_bin_.path() / "pkexec",
               "#!/bin/sh\necho \"$@\" >> \"$0.calls\"\n" + fake_pkexec_body_ + "\n");
    ::chmod((fake_bin_.path() / "pkexec").c_str(), 0755);
  }
  void TearDown() override {
    if (immutable_) (void)util::run_process("chattr", {"-i", bundle().string()});
    InstallPipeline::TearDown();
  }
  std::vector<std::string> pkexec_calls() const {
    std::vector<std::string> calls;
    std::istringstream lines(read_file(fake_bin_.path() / "pkexec.calls"));
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
    return calls;
  }
  testing::TemporaryFolder fake_bin_;
  testing::ScopedEnvironment path_{"PATH", (fake_bin_.path().string() + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str()};
  std::string fake_pkexec_body_ = "echo 'Error executing command as another user: Request dismissed' >&2; exit 126";
  bool immutable_ = false;
};

TEST_F(UndeletableBundle, RefusedAdministratorRemovalEndsTheRunWithItsText) {
  publish({});
  logging::Capture capture;
  auto result = run_install(shell_, info_, options_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "Error executing command as another user: Request dismissed\n");
  EXPECT_EQ(pkexec_calls(), std::vector<std::string>{"rm -rf " + bundle().string()});
  EXPECT_TRUE(capture.contains("sudo command : pkexec rm '-rf' '" + bundle().string() + "'"));
  EXPECT_FALSE(capture.contains("run installer"));
  EXPECT_EQ(read_file(bundle() / "old.txt"), "old");
}

class UndeletableBundleAdministratorAgrees : public UndeletableBundle {
 protected:
  void SetUp() override {
    // Stands for the administrator: lifts the protection, then runs the command as given.
    fake_pkexec_body_ = "chattr -i \"$3\" && exec \"$@\"";
    UndeletableBundle::SetUp();
  }
};

TEST_F(UndeletableBundleAdministratorAgrees, RemovalAsAdministratorLetsTheRunGoOn) {
  publish({});
  auto result = run_install(shell_, info_, options_);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(pkexec_calls().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(bundle() / "old.txt"));
  EXPECT_EQ(read_file(bundle() / "Contents" / "Info.plist"), "<plist/>");
}

TEST(CalcTotolDownloadSize, SumsEveryComponentWrapping) {
  parser::Config config;
  EXPECT_EQ(calc_totol_download_size(config), 0u);
  config.componments = {{"a", "1", "u", "", 10}, {"installer", "1", "u", "", 5}};
  EXPECT_EQ(calc_totol_download_size(config), 15u);
  config.componments.push_back({"b", "1", "u", "", UINT64_MAX});
  EXPECT_EQ(calc_totol_download_size(config), 14u);
}

TEST(AlternateFeedLocation, JoinsServerAndTheThreeSegments) {
  AppInfo info{"biz", "prod", "Name", "id", "brand", ""};
  EXPECT_EQ(alternate_feed_location("https://config.example", info), "https://config.example/config/mac/biz/prod/brand/latest-mac.yml");
}

}  // namespace
}  // namespace loftwise
