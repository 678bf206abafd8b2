// The whole installation in-process: a loopback server serves the feed and its archives,
// the real 7z unpacks them, a recording observer keeps every report, HOME is a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <thread>
#include <unistd.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "install/install_pipeline.hpp"
#include "fakes/archives.hpp"
#include "fakes/http_server.hpp"
#include "fakes/recording_observer.hpp"
#include "support.hpp"
#include "download/digest.hpp"
#include "download/partial_record.hpp"
#include "install/administrator_command.hpp"
#include "install/extraction.hpp"
#include "install/version_record.hpp"
#include "util/logging.hpp"
#include "util/process.hpp"

namespace loftwise::install {
namespace {

using nlohmann::json;
using testing::read_file;
using testing::write_file;

// The feed announces the archive's own size: a download of another size is refused.
constexpr std::uint64_t real_size = std::numeric_limits<std::uint64_t>::max();

struct FeedComponent {
  std::string role;
  std::uint64_t size;                         // as the feed announces it, or real_size
  std::map<std::string, std::string> files;  // archive content
  std::string extension = ".zip";
  std::string location = "";  // the feed's url when given; nothing is packed or served then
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
  // Gives the sizes announced per role.
  std::map<std::string, std::uint64_t> publish(const std::vector<FeedComponent>& components,
                                               std::optional<std::uint64_t> product_size = std::nullopt,
                                               const std::string& path = "") {
    std::map<std::string, std::uint64_t> announced;
    auto product = work_ / "product.zip";
    testing::make_archive(product, product_files_);
    if (damage_product_) write_file(product, read_file(product).substr(0, 300));
    std::string yaml = "version: 2.5.0\n" + feed_extra_ +
                       "files:\n  - url: product.zip\n    sha512: " + *util::calc_sha512(product, true) +
                       "\n    size: " + std::to_string(product_size.value_or(std::filesystem::file_size(product))) +
                       "\ncomponments:" + (components.empty() ? " []\n" : "\n");
    auto folder = (path.empty() ? feed_path_ : path);
    folder = folder.substr(0, folder.rfind('/') + 1);
    server_.serve_file(folder + "product.zip", product.string());
    for (const auto& component : components) {
      auto archive = work_ / (component.role + component.extension);
      std::string location = component.location, md5;
      std::uint64_t size = component.size;
      if (location.empty()) {
        testing::make_archive(archive, component.files);
        server_.serve_file(folder + archive.filename().string(), archive.string());
        location = archive.filename().string();
        md5 = *util::calc_md5(archive, false);
        if (component.size == real_size) size = std::filesystem::file_size(archive);
      }
      announced[component.role] = size;
      yaml += "  - role: " + component.role + "\n    version: '1." + std::to_string(size) + "'\n    url: '" + location +
              "'\n    md5: '" + md5 + "'\n    size: " + std::to_string(size) + "\n";
    }
    server_.serve(path.empty() ? feed_path_ : path, testing::Reply::text(yaml));
    return announced;
  }

  std::vector<json> states() const {
    std::vector<json> parsed;
    for (const auto& payload : observer_.state_payloads()) parsed.push_back(json::parse(payload));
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
  std::vector<std::string> applications_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(bundle().parent_path()))
      names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
  }
  // A feed location of its own for each case of a table: feeds are cached for the process.
  void use_feed_path(const std::string& case_name) {
    feed_path_ = "/releases/" + info_.product + "-" + case_name + "/latest-mac.yml";
    info_.feed_url = server_.url(feed_path_);
  }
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
  testing::RecordingObserver observer_;
  std::string feed_path_;
  AppInfo info_;
  InstallOptions options_;
  std::map<std::string, std::string> product_files_{{"My App.app/Contents/Info.plist", "<plist/>"},
                                                    {"My App.app/Contents/MacOS/my app", "binary"}};
  bool damage_product_ = false;
  std::string feed_extra_;  // more top-level keys of the feed
};

TEST_F(InstallPipeline, SuccessfulRunInstallsEverythingAndReportsEachStage) {
  std::filesystem::create_directories(bundle() / "Contents");
  write_file(bundle() / "Contents" / "stale.txt", "from the previous version");
  auto sizes = publish({{"plugins", real_size, {{"plugins/a.txt", "plugins"}}},
                        {"node_modules", real_size, {{"node_modules.asar_tmp", "package"}}, ".7z"},
                        {"fonts", real_size, {{"fonts/f.ttf", "font"}}}});
  const std::uint64_t extra = sizes["plugins"] + sizes["node_modules"] + sizes["fonts"];

  logging::set_debug(true);
  logging::Capture capture;
  auto result = run_install(observer_, info_, options_);
  logging::set_debug(false);
  ASSERT_TRUE(result.has_value()) << result.error().text();

  EXPECT_EQ(states_without_download_progress(),
            (std::vector<json>{
                state("Parsing", nullptr, nullptr, nullptr), state("Downloading", nullptr, 0.0, 0),
                state("Installing", "plugins", 0.0, extra),
                state("Installing", "node_modules", 90.0 * double(sizes["plugins"]) / double(extra), extra),
                state("Installing", "fonts", 90.0 * double(sizes["plugins"] + sizes["node_modules"]) / double(extra), extra),
                state("Installing", "installer", nullptr, nullptr)}));
  const std::uint64_t total = extra + std::filesystem::file_size(work_ / "product.zip");
  std::vector<json> progress;
  for (auto& sent : states()) {
    if (sent["state"] == "Downloading" && sent["total_bytes"] != 0) progress.push_back(sent);
  }
  ASSERT_FALSE(progress.empty());
  for (auto& sent : progress) {
    EXPECT_EQ(sent["total_bytes"], total);
    EXPECT_LE(sent["progress"].get<double>(), 100.0);
  }
  EXPECT_EQ(progress.back()["progress"], 100.0);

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
  EXPECT_EQ(record["fonts"], (json{{"role", "fonts"},
                                   {"version", "1." + std::to_string(sizes["fonts"])},
                                   {"size", sizes["fonts"]},
                                   {"md5", record["fonts"]["md5"]},
                                   {"path", (components / "fonts").string()}}));

  EXPECT_TRUE(capture.contains("get config finish, version: 2.5.0"));
  EXPECT_TRUE(capture.contains("total download size: " + std::to_string(total)));
  EXPECT_TRUE(capture.contains("Download finished"));
  EXPECT_TRUE(capture.contains("write components.json"));
  // Unpacked beside the bundle first, then swapped in: nothing else is left there.
  EXPECT_TRUE(capture.contains("run installer: [\"x\", \"-y\", \"" + appdata().string() +
                               "/installer-cache/installer/product.zip\", \"-o" + home_.path().string() +
                               "/Applications/.My App.app.loftwise-staging/\"]"));
  EXPECT_EQ(applications_entries(), std::vector<std::string>{"My App.app"});
  EXPECT_TRUE(capture.contains("command exit status Some(0)"));
  EXPECT_TRUE(capture.contains("installer completed"));
  EXPECT_TRUE(capture.contains("Removed installer file"));
  EXPECT_EQ(capture.count("sudo command"), 0u) << "a bundle the user may remove needs no prompt";
}

// A build without a key installs what the vendor published, also an older release than the
// installed one (with a Warn line); the highest version installed stays recorded for builds
// with a key. On Linux a release's minimum macOS is only logged.
TEST_F(InstallPipeline, InstalledVersionIsRecordedAndNeverLowered) {
  feed_extra_ = "minimumSystemVersion: '99.0'\n";
  std::filesystem::create_directories(bundle() / "Contents");
  write_file(bundle() / "Contents" / "Info.plist",
             "<plist><dict><key>CFBundleShortVersionString</key><string>3.0</string></dict></plist>");
  std::filesystem::create_directories(appdata());
  write_file(appdata() / "installed-version.json", R"({"version":"2.4.9"})");
  publish({});
  logging::Capture capture;
  auto result = run_install(observer_, info_, options_);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_TRUE(capture.contains("is of version 2.5.0, older than 3.0, the installed application's"));
  EXPECT_TRUE(capture.contains("the release needs system version 99.0 or later; not compared on this system"));
  EXPECT_EQ(read_file(appdata() / "installed-version.json"), R"({"version":"2.5.0"})");

  write_file(appdata() / "installed-version.json", R"({"version":"2.6"})");
  use_feed_path("again");
  publish({});
  ASSERT_TRUE(run_install(observer_, info_, options_).has_value());
  EXPECT_EQ(read_file(appdata() / "installed-version.json"), R"({"version":"2.6"})");

  // A damaged record is not known to be lower: it stays, and the run says why.
  write_file(appdata() / "installed-version.json", R"({"version":"2.10.0 "})");
  use_feed_path("damaged");
  publish({});
  logging::Capture damaged;
  ASSERT_TRUE(run_install(observer_, info_, options_).has_value());
  EXPECT_EQ(read_file(appdata() / "installed-version.json"), R"({"version":"2.10.0 "})");
  EXPECT_TRUE(damaged.contains("its version \"2.10.0 \" is not a release version"));
}

TEST_F(InstallPipeline, VerifiedDownloadOfAnEarlierRunIsReusedAndCountsAsThereBefore) {
  auto sizes = publish({{"plugins", real_size, {{"plugins/a.txt", "plugins"}}}});
  // An earlier, failed run left the verified plugins archive, and a role this feed no
  // longer has.
  auto cache = appdata() / "installer-cache";
  std::filesystem::create_directories(cache / "plugins");
  std::filesystem::copy_file(work_ / "plugins.zip", cache / "plugins" / "plugins.zip");
  write_file(cache / "retired" / "retired.zip", "old");
  const std::string folder = feed_path_.substr(0, feed_path_.rfind('/') + 1);

  logging::Capture capture;
  auto result = run_install(observer_, info_, options_);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_TRUE(server_.requests_for(folder + "plugins.zip").empty()) << "a verified file costs no request";
  EXPECT_TRUE(capture.contains("reuse plugins "));
  EXPECT_EQ(read_file(appdata() / "com.example.myapp" / "plugins" / "a.txt"), "plugins");
  EXPECT_FALSE(std::filesystem::exists(cache / "retired"));
  EXPECT_TRUE(files_in_cache().empty());
  // Every progress event after the reuse carries what was there before the run, which the
  // page and the command line leave out of the speed.
  bool reused_seen = false;
  for (auto& sent : states()) {
    if (sent["state"] != "Downloading" || sent["total_bytes"] == 0) continue;
    if (sent.contains("resumed_bytes")) reused_seen = true;
    if (reused_seen) {
      EXPECT_EQ(sent["resumed_bytes"], sizes["plugins"]) << sent;
    }
  }
  EXPECT_TRUE(reused_seen);
}

TEST_F(InstallPipeline, FeedWithOnlyTheInstaller) {
  publish({});
  auto result = run_install(observer_, info_, options_);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(states_without_download_progress(),
            (std::vector<json>{state("Parsing", nullptr, nullptr, nullptr), state("Downloading", nullptr, 0.0, 0),
                               state("Installing", "installer", nullptr, nullptr)}));
  EXPECT_EQ(read_file(appdata() / "componments.json"), "{}");
  EXPECT_EQ(read_file(bundle() / "Contents" / "Info.plist"), "<plist/>");
  EXPECT_TRUE(files_in_cache().empty());
}

// The feed, the spare connection opened beside it and every download share one pool: the
// run opens no connection per request, and no download asks for a size the feed gives.
TEST_F(InstallPipeline, RunReusesConnectionsAndSendsNoSizeProbe) {
  publish({{"plugins", real_size, {{"plugins/a", "a"}}}, {"fonts", real_size, {{"fonts/f", "f"}}}});
  server_.clear_requests();
  auto result = run_install(observer_, info_, options_);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  std::set<std::string> connections;
  std::size_t downloads = 0;
  for (const auto& request : server_.requests()) {
    connections.insert(request.peer);
    if (request.path.ends_with("latest-mac.yml")) continue;
    ++downloads;
    EXPECT_TRUE(request.header("Range").has_value()) << request.target << " is a size probe";
  }
  EXPECT_EQ(downloads, 3u) << "one range for each of the three archives";
  // Feed and spare, then three downloads at once: the feed's connection, idle by then,
  // carries one of them (the spare's carries another once its answer is in, which on a
  // busy machine may come after the downloads have started). Without the run's pool every
  // download opened a connection of its own: five for five requests.
  EXPECT_EQ(server_.requests().size(), 5u);
  EXPECT_LE(connections.size(), 4u);
}

TEST_F(InstallPipeline, SizesAllZeroSendProgressAsNull) {
  publish({{"plugins", 0, {{"plugins/a", "a"}}}, {"fonts", 0, {{"fonts/f", "f"}}}}, 0);
  ASSERT_TRUE(run_install(observer_, info_, options_).has_value());
  auto sent = states();
  ASSERT_GE(sent.size(), 6u);
  for (std::size_t index = 2; index < sent.size(); ++index) {
    EXPECT_TRUE(sent[index]["progress"].is_null()) << sent[index];
    if (sent[index]["role"] != "installer") {
      EXPECT_EQ(sent[index]["total_bytes"], 0) << sent[index];
    }
  }
}

TEST_F(InstallPipeline, EmptyFeedLocationFallsBackToTheConfigurationServer) {
  info_.feed_url = "";
  info_.business = "fallback-business";
  publish({{"plugins", real_size, {{"plugins/a", "a"}}}}, std::nullopt,
          "/config/mac/fallback-business/" + info_.product + "/brand/latest-mac.yml");
  auto result = run_install(observer_, info_, options_);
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
  auto result = run_install(observer_, info_, options_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "Download failed");
  // Each component that could not be obtained is a cause, in the feed's order, with its
  // address: plugins is announced at a size other than the feed's, fonts is missing.
  const auto& causes = result.error().causes();
  ASSERT_EQ(causes.size(), 2u);
  EXPECT_TRUE(causes[0].context.starts_with("download plugins from ")) << causes[0].context;
  EXPECT_EQ(causes[0].kind, ErrorKind::size);
  EXPECT_TRUE(causes[1].context.starts_with("download fonts from ")) << causes[1].context;
  EXPECT_EQ(causes[1].kind, ErrorKind::http_status);
  EXPECT_EQ(result.error().effective_kind(), ErrorKind::size);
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
  // The feed keeps an absolute http location as written; its trailing space is dropped when
  // the feed checks it, but lands inside the host once the version query is appended.
  server_.serve(feed_path_, testing::Reply::text("version: 1\nfiles:\n  - url: product.zip\n    sha512: ''\n    size: 1\n"
                                                 "componments:\n  - role: plugins\n    version: '1'\n"
                                                 "    url: 'http://127.0.0.1 '\n    md5: ''\n    size: 1\n"));
  logging::Capture capture;
  auto result = run_install(observer_, info_, options_);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().text().starts_with("task failed: ")) << result.error().text();
  EXPECT_TRUE(capture.contains("Failed to download files: task failed: "));
  EXPECT_FALSE(capture.contains("Download finished"));
  // The run does not stop the product's download, which goes on by itself; it must be over
  // before the test's folders and the process go away under it.
  EXPECT_TRUE(capture.wait_for("end download component installer", std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// The product is unpacked beside the bundle first: whatever goes wrong there, the user
// keeps the application they had.
TEST_F(InstallPipeline, ProductThatCannotBeUnpackedLeavesThePreviousBundleAsItWas) {
  struct Case {
    std::string name;
    bool damaged;
    bool killed;
    std::string error;
    std::string exit_line;
  };
  const Case cases[] = {
      {"damaged", true, false, "exec 7z error, error code Some(2)", "command exit status Some(2)"},
      {"killed", false, true, "exec 7z error, error code None", "command exit status None"},
  };
  std::filesystem::create_directories(bundle() / "Contents");
  write_file(bundle() / "Contents" / "old.txt", "the application the user has now");
  for (const auto& test : cases) {
    use_feed_path(test.name);
    damage_product_ = test.damaged;
    util::use_archiver(test.killed ? testing::archiver_killed_by_signal(work_, "product") : testing::archiver_for_tests());
    publish({{"plugins", real_size, {{"plugins/a", "a"}}}}, std::nullopt, feed_path_);
    logging::Capture capture;
    auto result = run_install(observer_, info_, options_);
    ASSERT_FALSE(result.has_value()) << test.name;
    EXPECT_EQ(result.error().text(), test.error);
    EXPECT_TRUE(capture.contains(test.exit_line)) << test.name;
    EXPECT_TRUE(capture.contains("7z output: ")) << test.name;
    EXPECT_TRUE(capture.contains("Failed to run installer")) << test.name;
    EXPECT_FALSE(capture.contains("installer completed")) << test.name;
    // Every archive is checked before anything installed is replaced.
    EXPECT_FALSE(std::filesystem::exists(appdata() / "com.example.myapp" / "plugins" / "a")) << test.name;
    EXPECT_EQ(read_file(bundle() / "Contents" / "old.txt"), "the application the user has now") << test.name;
    EXPECT_FALSE(std::filesystem::exists(bundle() / "Contents" / "Info.plist")) << test.name;
    EXPECT_EQ(applications_entries(), std::vector<std::string>{"My App.app"}) << test.name << ": no staging folder is left";
  }
}

TEST_F(InstallPipeline, ProductArchiveWithoutTheBundleLeavesThePreviousOne) {
  std::filesystem::create_directories(bundle());
  write_file(bundle() / "old.txt", "old");
  product_files_ = {{"Other.app/Contents/Info.plist", "<plist/>"}};
  publish({});
  auto result = run_install(observer_, info_, options_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "the product archive holds no My App.app");
  EXPECT_EQ(read_file(bundle() / "old.txt"), "old");
  EXPECT_EQ(applications_entries(), std::vector<std::string>{"My App.app"});
}

// Another product's release (its archive holds another application) must not get as far as
// the user's components: they, their record and the application stay byte for byte.
TEST_F(InstallPipeline, AnotherProductsArchiveLeavesComponentsAndRecordAsTheyWere) {
  const auto components = appdata() / "com.example.myapp";
  std::filesystem::create_directories(components / "tools");
  write_file(components / "tools" / "tool.txt", "the user's tool");
  const std::string record = R"({"tools":{"role":"tools","version":"1.0","size":5,"md5":"m","path":"x"}})";
  write_file(appdata() / "componments.json", record);
  std::filesystem::create_directories(bundle());
  write_file(bundle() / "old.txt", "old");
  product_files_ = {{"Other.app/Contents/Info.plist", "<plist/>"}};
  publish({{"tools", real_size, {{"tools/tool.txt", "another product's tool"}}}});

  auto result = run_install(observer_, info_, options_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "the product archive holds no My App.app");
  EXPECT_EQ(read_file(components / "tools" / "tool.txt"), "the user's tool");
  EXPECT_EQ(read_file(appdata() / "componments.json"), record);
  EXPECT_EQ(read_file(bundle() / "old.txt"), "old");
  EXPECT_EQ(applications_entries(), std::vector<std::string>{"My App.app"});
  EXPECT_FALSE(std::filesystem::exists(appdata() / std::string(version_record_file_name)));
}

// Every file under a folder with its content, links as "-> target": what "byte for byte as
// it was" compares.
std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
  std::map<std::string, std::string> tree;
  if (!std::filesystem::exists(root)) return tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    auto relative = std::filesystem::relative(entry.path(), root).string();
    if (entry.is_symlink()) {
      tree[relative] = "-> " + std::filesystem::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      tree[relative] = read_file(entry.path());
    }
  }
  return tree;
}

// The code signature's whole road: a stand-in for the system's check answers as the system
// would for each kind of bundle; every build (team named or not), installed application
// signed or not. A refusal leaves the application, the components and their record as they
// were, asks for no administrator rights, and fails with the page's message over the
// system's reason.
TEST_F(InstallPipeline, CodeSignatureOfTheStagedApplicationDecidesBeforeAnythingIsReplaced) {
  enum class NewBundle { not_signed, invalid, wrong_team, wrong_identifier, valid };
  using enum NewBundle;
  struct Case {
    bool team;
    bool installed_signed;
    NewBundle bundle;
    bool installed;
    bool warned;
  };
  const Case cases[] = {
      {true, false, not_signed, false, false},
      {true, false, invalid, false, false},
      {true, false, wrong_team, false, false},
      {true, false, wrong_identifier, false, false},
      {true, false, valid, true, false},
      {true, true, not_signed, false, false},
      {true, true, invalid, false, false},
      {true, true, wrong_team, false, false},
      {true, true, wrong_identifier, false, false},
      {true, true, valid, true, false},
      {false, false, not_signed, true, true},
      {false, false, invalid, false, false},
      {false, false, wrong_team, true, false},
      {false, false, wrong_identifier, true, true},
      {false, false, valid, true, false},
      {false, true, not_signed, false, false},
      {false, true, invalid, false, false},
      {false, true, wrong_team, false, false},
      {false, true, wrong_identifier, false, false},
      {false, true, valid, true, false},
  };
  const auto components = appdata() / "com.example.myapp";
  const std::string record = R"({"tools":{"role":"tools","version":"1.0","size":5,"md5":"m","path":"x"}})";
  int administrator_calls = 0;
  options_.run_as_administrator = [&](const std::string&, std::vector<std::string>) -> Result<std::string> {
    ++administrator_calls;
    return std::string();
  };
  options_.product_identifier = "com.example.myapp";
  int number = 0;
  for (const auto& test : cases) {
    SCOPED_TRACE(::testing::Message() << "team " << test.team << ", installed signed " << test.installed_signed << ", new bundle "
                                      << static_cast<int>(test.bundle));
    use_feed_path("signature-" + std::to_string(number++));
    std::filesystem::remove_all(bundle());
    std::filesystem::remove_all(components);
    std::filesystem::create_directories(bundle() / "Contents" / "Frameworks" / "Foo.framework" / "Versions" / "A");
    write_file(bundle() / "Contents" / "old.txt", "the application the user has now");
    std::filesystem::create_directory_symlink("A",
                                              bundle() / "Contents" / "Frameworks" / "Foo.framework" / "Versions" / "Current");
    std::filesystem::create_directories(components / "tools");
    write_file(components / "tools" / "tool.txt", "the user's tool");
    write_file(appdata() / "componments.json", record);
    const auto application_before = tree_of(bundle());
    publish({{"tools", real_size, {{"tools/tool.txt", "the new tool"}}}});

    options_.mac_team = test.team ? "AB12CD34EF" : "";
    std::vector<std::pair<std::filesystem::path, platform::SignatureRequirements>> asked;
    options_.check_code_signature = [&](const std::filesystem::path& staged,
                                        const platform::SignatureRequirements& requirements) {
      asked.emplace_back(staged, requirements);
      // As the system finds them: a bundle of another maker or identifier also fails the
      // signed installed application's designated requirement.
      platform::SignatureFindings findings;
      findings.state = test.bundle == not_signed ? platform::SignatureState::not_signed
                       : test.bundle == invalid  ? platform::SignatureState::invalid
                                                 : platform::SignatureState::valid;
      if (test.bundle == not_signed) findings.reason = "code object is not signed at all";
      if (test.bundle == invalid) findings.reason = "a sealed resource is missing or invalid";
      findings.identifier_matches = test.bundle == valid || test.bundle == wrong_team;
      findings.team_matches = test.bundle == valid;
      findings.requirement_reason = findings.team_matches ? "" : "code failed to satisfy specified code requirement(s)";
      if (test.installed_signed) {
        findings.satisfies_installed = test.bundle == valid;
        findings.installed_reason = test.bundle == valid ? "" : "code failed to satisfy specified code requirement(s)";
      }
      return findings;
    };
    administrator_calls = 0;
    logging::Capture capture;
    auto result = run_install(observer_, info_, options_);

    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first.filename(), "My App.app");
    EXPECT_EQ(asked[0].first.parent_path().filename(), ".My App.app.loftwise-staging") << "the staged bundle is checked";
    EXPECT_EQ(asked[0].second.identifier, "com.example.myapp");
    EXPECT_EQ(asked[0].second.team, options_.mac_team);
    EXPECT_EQ(asked[0].second.installed, bundle());
    EXPECT_EQ(capture.contains("is installed without a checked signature"), test.warned);
    if (test.installed) {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      EXPECT_EQ(read_file(bundle() / "Contents" / "Info.plist"), "<plist/>");
      EXPECT_EQ(read_file(components / "tools" / "tool.txt"), "the new tool");
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "The downloaded app is not signed by its maker");
    EXPECT_EQ(result.error().effective_kind(), ErrorKind::signature);
    ASSERT_EQ(result.error().causes().size(), 1u);
    EXPECT_EQ(result.error().causes()[0].context, "check the code signature of My App.app");
    const std::string& reason = result.error().causes()[0].text();
    EXPECT_TRUE(reason.ends_with("code object is not signed at all") ||
                reason.ends_with("a sealed resource is missing or invalid") ||
                reason.ends_with("code failed to satisfy specified code requirement(s)"))
        << reason;
    EXPECT_TRUE(capture.contains("code signature of \"My App.app\" refused: " + reason));
    EXPECT_EQ(tree_of(bundle()), application_before);
    EXPECT_EQ(read_file(components / "tools" / "tool.txt"), "the user's tool");
    EXPECT_EQ(read_file(appdata() / "componments.json"), record);
    EXPECT_EQ(administrator_calls, 0);
    EXPECT_EQ(applications_entries(), std::vector<std::string>{"My App.app"}) << "no staging folder is left";
    EXPECT_FALSE(capture.contains("installer completed"));
  }
}

// A bundle with a framework keeps its relative links through the real 7z: installed as links
// with the same targets (a copy instead would break the signature). A link that leaves the
// folder the archive unpacks into is refused by the archiver, and the run with it.
TEST_F(InstallPipeline, FrameworkLinksInsideTheBundleStayLinksAndLinksLeavingItAreRefused) {
  const auto staging = work_ / "linked-product";
  const auto framework = staging / "My App.app" / "Contents" / "Frameworks" / "Foo.framework";
  auto pack = [&](const std::filesystem::path& archive) {
    testing::pack_folder(staging, archive);
    server_.serve_file(feed_path_.substr(0, feed_path_.rfind('/') + 1) + "product.zip", archive.string());
    server_.serve(
        feed_path_,
        testing::Reply::text("version: 2.5.0\nfiles:\n  - url: product.zip\n    sha512: " + *util::calc_sha512(archive, true) +
                             "\n    size: " + std::to_string(std::filesystem::file_size(archive)) + "\ncomponments: []\n"));
  };
  testing::write_tree(framework / "Versions" / "A", {{"Foo", "framework binary"}, {"Resources/Info.plist", "<plist/>"}});
  testing::write_tree(staging / "My App.app" / "Contents", {{"Info.plist", "<plist/>"}, {"MacOS/my app", "binary"}});
  std::filesystem::create_directory_symlink("A", framework / "Versions" / "Current");
  std::filesystem::create_symlink("Versions/Current/Foo", framework / "Foo");
  std::filesystem::create_directory_symlink("Versions/Current/Resources", framework / "Resources");
  pack(work_ / "linked.zip");

  auto result = run_install(observer_, info_, options_);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  const auto installed = bundle() / "Contents" / "Frameworks" / "Foo.framework";
  const std::pair<const char*, const char*> links[] = {
      {"Versions/Current", "A"}, {"Foo", "Versions/Current/Foo"}, {"Resources", "Versions/Current/Resources"}};
  for (const auto& [link, target] : links) {
    ASSERT_TRUE(std::filesystem::is_symlink(installed / link)) << link;
    EXPECT_EQ(std::filesystem::read_symlink(installed / link), target) << link;
  }
  EXPECT_EQ(read_file(installed / "Foo"), "framework binary");
  EXPECT_EQ(read_file(installed / "Resources" / "Info.plist"), "<plist/>");

  // The next release holds a link out of the folder it unpacks into.
  const auto before = tree_of(bundle());
  std::filesystem::create_symlink("../../../../../../../../outside", framework / "Versions" / "A" / "Escape");
  use_feed_path("leaving");
  pack(work_ / "leaving.zip");
  auto leaving = run_install(observer_, info_, options_);
  ASSERT_FALSE(leaving.has_value());
  EXPECT_EQ(leaving.error().text(), "exec 7z error, error code Some(2)");
  EXPECT_EQ(tree_of(bundle()), before);
  EXPECT_EQ(applications_entries(), std::vector<std::string>{"My App.app"});
}

// On this system nothing is checked: one Info line, and the run goes on.
TEST_F(InstallPipeline, SystemWithoutCodeSignaturesSaysSoOnceAndInstalls) {
  publish({});
  logging::Capture capture;
  auto result = run_install(observer_, info_, options_);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(capture.count("code signatures are not checked on this system"), 1u);
}

TEST_F(InstallPipeline, ArchiverThatCannotBePreparedEndsTheRun) {
  publish({});
  util::use_archiver(work_ / "no-7z");
  auto result = run_install(observer_, info_, options_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "failed to create `7z` binary command");
}

TEST_F(InstallPipeline, NameThatIsNoSingleFolderNameIsRefusedBeforeAnythingIsTouched) {
  publish({});
  for (std::string name : {"../evil", "a/b", "..", ""}) {
    info_.name = name;
    auto result = run_install(observer_, info_, options_);
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_TRUE(result.error().text().starts_with("invalid application name")) << result.error().text();
  }
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".local"));
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "Applications"));
}

// A download that ends abnormally ends the run, but only once the other downloads have been
// cancelled and have ended: a Retry right after must not meet an old writer in the same
// cache files, nor the page an old run's progress.
TEST_F(InstallPipeline, FailingDownloadCancelsTheOthersBeforeTheRunEndsAndARetryInstallsCleanly) {
  auto stalling = std::make_shared<std::atomic<bool>>(true);
  publish({{"slow", real_size, {{"slow/a.txt", "slow component"}}}, {"broken", 1, {}, ".zip", "http://127.0.0.1 "}});
  const std::string folder = feed_path_.substr(0, feed_path_.rfind('/') + 1);
  const std::string slow_archive = read_file(work_ / "slow.zip");
  auto slow_route = [stalling, slow_archive](const testing::RecordedRequest&, std::size_t) {
    auto reply = testing::Reply::text(slow_archive);
    if (*stalling) reply.stall_mid_body = testing::Reply::Stall{100, std::chrono::seconds(120)};
    return reply;
  };
  server_.handle(folder + "slow.zip", slow_route);

  logging::Capture capture;
  auto started = std::chrono::steady_clock::now();
  auto result = run_install(observer_, info_, options_);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().text().starts_with("task failed: ")) << result.error().text();
  EXPECT_TRUE(capture.contains("end download component slow")) << "the run ended while a download still ran";
  EXPECT_TRUE(capture.contains("end download component installer"));
  EXPECT_LT(took, std::chrono::seconds(60)) << "the stalled download was waited for instead of cancelled";
  const auto events_at_the_end = observer_.state_payloads().size();

  // Retry at once, from a feed without the broken component; the same cache files.
  *stalling = false;
  const std::string first_folder = folder;
  use_feed_path("again");
  publish({{"slow", real_size, {{"slow/a.txt", "slow component"}}}}, std::nullopt, feed_path_);
  auto retried = run_install(observer_, info_, options_);
  ASSERT_TRUE(retried.has_value()) << retried.error().text();
  EXPECT_EQ(read_file(appdata() / "com.example.myapp" / "slow" / "a.txt"), "slow component");
  EXPECT_EQ(read_file(bundle() / "Contents" / "MacOS" / "my app"), "binary");
  // Every report after the first run's end belongs to the retry, which begins with "Parsing".
  auto events = observer_.state_payloads();
  ASSERT_GT(events.size(), events_at_the_end);
  EXPECT_EQ(json::parse(events[events_at_the_end])["state"], "Parsing");
  (void)first_folder;
}

// The run's stop (a quit, a signal) in the middle of a download: the run ends within about a
// second without unpacking anything, the download's record stays beside its bytes, and the
// next run asks only for the rest and installs.
TEST_F(InstallPipeline, StopInTheMiddleOfTheDownloadEndsTheRunAndTheNextRunResumes) {
  product_files_["My App.app/Contents/Resources/data.bin"] = testing::make_test_content(3 * 1024 * 1024);
  publish({});
  const std::string product_path = feed_path_.substr(0, feed_path_.rfind('/') + 1) + "product.zip";
  const std::string product = read_file(work_ / "product.zip");
  auto stalling = std::make_shared<std::atomic<bool>>(true);
  server_.handle(product_path, [stalling, product](const testing::RecordedRequest&, std::size_t) {
    auto reply = testing::Reply::text(product);
    reply.headers.emplace_back("ETag", "\"product-1\"");
    if (*stalling) reply.stall_mid_body = testing::Reply::Stall{1024 * 1024, std::chrono::seconds(120)};
    return reply;
  });
  const auto archive = appdata() / "installer-cache" / "installer" / "product.zip";
  const auto record_file = download::partial_record_path(archive);

  std::stop_source stop;
  options_.stop = stop.get_token();
  logging::Capture capture;
  auto run = std::async(std::launch::async, [&] { return run_install(observer_, info_, options_); });
  // Stopped once bytes are on disk and the server holds back everything past the first
  // megabyte. (The record follows the bytes at most every 250 ms, and the last piece before
  // the pause may still be gathering; the stop brings both to disk.)
  auto recorded_bytes = [&]() -> std::uint64_t {
    auto record = download::read_partial_record(record_file);
    return record && !record->ranges.empty() ? record->ranges[0].written : 0;
  };
  auto bytes_on_disk = [&]() -> std::uint64_t {
    std::error_code missing;
    auto size = std::filesystem::file_size(archive, missing);
    return missing ? 0 : size;
  };
  for (int waited = 0; waited < 400 && bytes_on_disk() < 512 * 1024; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  const bool downloading = bytes_on_disk() >= 512 * 1024;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto stopped_at = std::chrono::steady_clock::now();
  stop.request_stop();
  ASSERT_TRUE(downloading) << "the download never got going: " << bytes_on_disk() << " bytes";
  ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the stopped run did not end";
  auto took = std::chrono::steady_clock::now() - stopped_at;
  auto result = run.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), installation_cancelled_text);
  EXPECT_LT(took, std::chrono::milliseconds(2500)) << "the run waited for its stalled download";
  EXPECT_FALSE(std::filesystem::exists(bundle()));
  for (const auto& state : states()) EXPECT_NE(state["state"], "Installing");
  const std::uint64_t kept = bytes_on_disk();
  EXPECT_LE(kept, 1024u * 1024u);
  EXPECT_EQ(recorded_bytes(), kept) << "the record does not match the bytes on disk";

  // The next run, with nothing held back: the rest of the file only, then the installation.
  *stalling = false;
  server_.clear_requests();
  InstallOptions next = options_;
  next.stop = {};
  auto resumed = run_install(observer_, info_, next);
  ASSERT_TRUE(resumed.has_value()) << resumed.error().text();
  EXPECT_TRUE(capture.contains("resume installer at " + std::to_string(kept) + " of ")) << "the second run did not resume";
  auto requests = server_.requests_for(product_path);
  ASSERT_FALSE(requests.empty());
  EXPECT_TRUE(requests[0].header("Range").value_or("").starts_with("bytes=" + std::to_string(kept) + "-"));
  EXPECT_EQ(read_file(bundle() / "Contents" / "Resources" / "data.bin"), testing::make_test_content(3 * 1024 * 1024));
}

// A stop while the product unpacks: the archiver is killed, not waited for, and the
// application installed before stays as it was.
TEST_F(InstallPipeline, StopWhileTheProductUnpacksKillsTheArchiver) {
  publish({});
  std::filesystem::create_directories(bundle() / "Contents");
  write_file(bundle() / "Contents" / "Info.plist", "<old/>");
  const auto archiver = work_ / "slow-7z";
  write_file(archiver, "#!/bin/sh\nexec sleep 30\n");
  std::filesystem::permissions(archiver, std::filesystem::perms::owner_all);
  util::use_archiver(archiver);
  std::stop_source stop;
  options_.stop = stop.get_token();
  logging::Capture capture;
  auto run = std::async(std::launch::async, [&] { return run_install(observer_, info_, options_); });
  const bool unpacking = capture.wait_for("run installer: ", std::chrono::seconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto stopped_at = std::chrono::steady_clock::now();
  stop.request_stop();
  ASSERT_TRUE(unpacking) << "the product was never unpacked";
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the run waited for the archiver";
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(5));
  auto result = run.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), installation_cancelled_text);
  EXPECT_EQ(read_file(bundle() / "Contents" / "Info.plist"), "<old/>");
}

// "Downloading" events never follow the first "Installing" one: the page would flip back to
// the download view. The observer here is as slow as a busy page, so the progress task lags
// behind the downloads.
TEST_F(InstallPipeline, EveryDownloadingEventPrecedesTheFirstInstallingOne) {
  class SlowPage final : public testing::RecordingObserver {
   public:
    void download_progressed(const install::DownloadProgress& progress) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      RecordingObserver::download_progressed(progress);
    }
  };
  // Incompressible, so that the archive arrives in many chunks.
  std::string noise(3 * 1024 * 1024, '\0');
  std::uint32_t state = 99;
  for (auto& byte : noise) byte = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
  product_files_["My App.app/Contents/Resources/data.bin"] = noise;
  publish({{"plugins", real_size, {{"plugins/a", "a"}}}});

  SlowPage page;
  auto result = run_install(page, info_, options_);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  std::vector<json> sent;
  for (const auto& payload : page.state_payloads()) sent.push_back(json::parse(payload));
  auto first_installing = std::ranges::find_if(sent, [](const json& each) { return each["state"] == "Installing"; });
  ASSERT_NE(first_installing, sent.end());
  auto downloading_progress = std::ranges::count_if(sent, [](const json& each) { return each["state"] == "Downloading"; });
  EXPECT_GT(downloading_progress, 2) << "too few progress events to show anything";
  EXPECT_TRUE(std::none_of(first_installing, sent.end(), [](const json& each) { return each["state"] == "Downloading"; }))
      << "a Downloading event came after the first Installing one";
}

// Before the first byte is fetched, what the run will write is compared with what the file
// systems have free. Each case mounts a small tmpfs where the test says.
TEST_F(InstallPipeline, NotEnoughDiskSpaceFailsBeforeAnyDownload) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  struct Case {
    std::string name;
    std::string mounted_at;  // "data" (downloads and components) or "applications"
    std::uint64_t plugins_size;
    std::optional<std::uint64_t> product_size;  // as the feed claims it; the real size otherwise
    std::string folder;                         // the folder the error names, "" when it fits
    std::string figures;
  };
  const std::string data = (home_.path() / ".local" / "share").string();
  const std::string applications = (home_.path() / "Applications").string();
  // A tmpfs of 1,900,000 bytes is 464 pages: 1,900,544 bytes.
  const Case cases[] = {
      {"download", "data", 3000000, std::nullopt, data + "/My App/installer-cache", "needs 7 MB, 1 MB free"},
      // The download and the unpacked component each fit; together they do not.
      {"together", "data", 1000000, std::nullopt, data + "/My App/installer-cache", "needs 3 MB, 1 MB free"},
      {"application", "applications", 10, 5000000, applications, "needs 5 MB, 1 MB free"},
      {"fits", "data", real_size, std::nullopt, "", ""},
  };
  for (const auto& test : cases) {
    use_feed_path(test.name);
    auto mount_point = test.mounted_at == "data" ? std::filesystem::path(data) : std::filesystem::path(applications);
    testing::ScopedTmpfs small(mount_point, 1900000);
    if (!small.mounted()) GTEST_SKIP() << small.problem();
    publish({{"plugins", test.plugins_size, {{"plugins/a", "a"}}}}, test.product_size, feed_path_);
    server_.clear_requests();
    testing::RecordingObserver observer;
    auto result = run_install(observer, info_, options_);
    if (test.folder.empty()) {
      EXPECT_TRUE(result.has_value()) << test.name << ": " << result.error().text();
      continue;
    }
    ASSERT_FALSE(result.has_value()) << test.name;
    EXPECT_EQ(result.error().text(), "not enough disk space in " + test.folder + ": " + test.figures) << test.name;
    for (const auto& request : server_.requests()) {
      EXPECT_TRUE(request.path.ends_with("latest-mac.yml")) << test.name << ": fetched " << request.target;
    }
    EXPECT_EQ(observer.state_payloads().size(), 2u) << test.name << ": Parsing and Downloading 0 only";
  }
}

// Entries beside the bundle at the archive's top level are not installed: another
// application of the same name in the applications folder stays exactly as it was.
TEST_F(InstallPipeline, OnlyTheBundleOfTheArchiveIsInstalled) {
  product_files_["Other.app/Contents/MacOS/planted"] = "planted";
  product_files_["README.txt"] = "read me";
  std::filesystem::create_directories(bundle().parent_path() / "Other.app" / "Contents");
  write_file(bundle().parent_path() / "Other.app" / "Contents" / "Info.plist", "other");
  publish({});
  logging::Capture capture;
  auto result = run_install(observer_, info_, options_);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(read_file(bundle() / "Contents" / "Info.plist"), "<plist/>");
  EXPECT_EQ(applications_entries(), (std::vector<std::string>{"My App.app", "Other.app"}));
  EXPECT_FALSE(std::filesystem::exists(bundle().parent_path() / "Other.app" / "Contents" / "MacOS"));
  EXPECT_EQ(read_file(bundle().parent_path() / "Other.app" / "Contents" / "Info.plist"), "other");
  for (const char* name : {"Other.app", "README.txt"}) {
    EXPECT_TRUE(
        capture.contains(std::string("left out of the installation: \"") + name + "\" (only \"My App.app\" is installed)"))
        << name;
  }
}

// A bundle that the user's own rights cannot move or remove: the administrator moves it
// aside, the new bundle moves in, and the administrator removes the old copy; nothing of the
// old bundle is deleted before the new one is in place. Tests run as root, where permissions
// stop nothing, so the bundle is made immutable, and a stand-in for pkexec records each
// command, declines the ones it is told to, and otherwise runs it as the administrator
// would: lifting the protection for the command, and keeping a moved bundle protected.
class UndeletableBundle : public InstallPipeline {
 protected:
  void SetUp() override {
    InstallPipeline::SetUp();
    if (!put_protected_old_bundle()) GTEST_SKIP() << "chattr +i is not available here";
    immutable_ = true;
    write_file(fake_bin_.path() / "pkexec", R"(#!/bin/sh
echo "$@" >> "$0.calls"
count=$(wc -l < "$0.calls")
if grep -qx "$count" "$0.declined" 2>/dev/null; then
  echo 'Error executing command as another user: Request dismissed' >&2
  exit 126
fi
case "$1" in
  /bin/mv) chattr -i "$2" && "$@" && chattr +i "$3" ;;
  *) chattr -i "$3" && exec "$@" ;;
esac
)");
    ::chmod((fake_bin_.path() / "pkexec").c_str(), 0755);
    util::use_administrator_runner(fake_bin_.path() / "pkexec");
  }
  void TearDown() override {
    util::use_administrator_runner(std::nullopt);
    for (const auto& path : {bundle(), aside()}) {
      if (immutable_ && std::filesystem::exists(path)) (void)util::run_process("chattr", {"-i", path.string()});
    }
    InstallPipeline::TearDown();
  }
  std::filesystem::path aside() const { return bundle().parent_path() / ".My App.app.loftwise-old"; }
  // The old bundle, protected, and nothing else of earlier cases: no copy aside, no calls.
  bool put_protected_old_bundle() {
    for (const auto& path : {bundle(), aside()}) {
      if (std::filesystem::exists(path)) (void)util::run_process("chattr", {"-i", path.string()});
      std::filesystem::remove_all(path);
    }
    std::filesystem::remove(fake_bin_.path() / "pkexec.calls");
    std::filesystem::create_directories(bundle());
    write_file(bundle() / "old.txt", "old");
    auto made = util::run_process("chattr", {"+i", bundle().string()});
    return made && made->exit_code == 0;
  }
  // The administrator declines the commands with these numbers (counted over the test).
  void decline(const std::vector<int>& calls) {
    std::string lines;
    for (int call : calls) lines += std::to_string(call) + "\n";
    write_file(fake_bin_.path() / "pkexec.declined", lines);
  }
  std::vector<std::string> pkexec_calls() const {
    std::vector<std::string> calls;
    if (!std::filesystem::exists(fake_bin_.path() / "pkexec.calls")) return calls;
    std::istringstream lines(read_file(fake_bin_.path() / "pkexec.calls"));
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
    return calls;
  }
  std::string move_aside() const { return "/bin/mv " + bundle().string() + " " + aside().string(); }
  std::string remove_aside() const { return "/bin/rm -rf " + aside().string(); }
  testing::TemporaryFolder fake_bin_;
  bool immutable_ = false;
};

TEST_F(UndeletableBundle, AdministratorMovesAsideThenRemovesAfterTheSwap) {
  struct Case {
    std::string name;
    std::vector<int> declined;
    bool installed;
    std::vector<std::string> calls;
    bool old_copy_left_aside;
  };
  const std::vector<Case> cases = {
      {"the administrator agrees", {}, true, {move_aside(), remove_aside()}, false},
      {"moving aside declined", {1}, false, {move_aside()}, false},
      {"the final removal declined", {2}, true, {move_aside(), remove_aside()}, true},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    ASSERT_TRUE(put_protected_old_bundle());
    decline(each.declined);
    publish({});
    logging::Capture capture;
    auto result = run_install(observer_, info_, options_);
    EXPECT_EQ(pkexec_calls(), each.calls);
    EXPECT_FALSE(capture.contains("sudo command : /usr/bin/pkexec /bin/rm '-rf' '" + bundle().string() + "'"));
    if (each.installed) {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      EXPECT_EQ(read_file(bundle() / "Contents" / "Info.plist"), "<plist/>");
      EXPECT_FALSE(std::filesystem::exists(bundle() / "old.txt"));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), "Error executing command as another user: Request dismissed\n");
      EXPECT_EQ(read_file(bundle() / "old.txt"), "old");  // untouched, still protected
    }
    EXPECT_EQ(std::filesystem::exists(aside() / "old.txt"), each.old_copy_left_aside);
    EXPECT_EQ(capture.contains("cannot remove the previous bundle"), each.old_copy_left_aside);
    if (!each.old_copy_left_aside) continue;

    // The next run removes the old copy before anything else, within two prompts.
    std::filesystem::remove(fake_bin_.path() / "pkexec.calls");
    decline({});
    use_feed_path("next-run");
    publish({});
    auto next = run_install(observer_, info_, options_);
    ASSERT_TRUE(next.has_value()) << next.error().text();
    EXPECT_EQ(pkexec_calls(), std::vector<std::string>{remove_aside()});
    EXPECT_FALSE(std::filesystem::exists(aside()));
    EXPECT_EQ(applications_entries(), std::vector<std::string>{"My App.app"});
  }
}

// A bundle the user cannot replace alone: a refused signature ends the run before the
// administrator is asked anything.
TEST_F(UndeletableBundle, RefusedSignatureAsksTheAdministratorNothing) {
  options_.check_code_signature = [](const std::filesystem::path&, const platform::SignatureRequirements&) {
    platform::SignatureFindings findings;
    findings.state = platform::SignatureState::invalid;
    findings.reason = "a sealed resource is missing or invalid";
    return findings;
  };
  publish({});
  auto result = run_install(observer_, info_, options_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "The downloaded app is not signed by its maker");
  EXPECT_TRUE(pkexec_calls().empty());
  EXPECT_EQ(read_file(bundle() / "old.txt"), "old");
  EXPECT_FALSE(std::filesystem::exists(aside()));
}

TEST(CalcTotolDownloadSize, SumsEveryComponentWrapping) {
  parser::Config config;
  EXPECT_EQ(calc_totol_download_size(config), 0u);
  config.componments = {{"a", "1", "u", "", 10}, {"installer", "1", "u", "", 5}};
  EXPECT_EQ(calc_totol_download_size(config), 15u);
  config.componments.push_back({"b", "1", "u", "", UINT64_MAX});
  EXPECT_EQ(calc_totol_download_size(config), 14u);
}

// A Mac older than the release needs stops the run with the page's message; the log names
// both versions. What cannot be compared lets the run go on.
TEST(SystemVersion, OlderSystemStopsTheRunBeforeAnyDownload) {
  struct Case {
    std::optional<std::string> minimum;
    std::optional<std::string> system;
    bool runs;
    std::string logged;
  };
  const Case cases[] = {
      {"12.0", "11.7.10", false, "[ERROR] this Mac runs macOS 11.7.10; release 3.2.0 needs macOS 12.0 or later"},
      {"12.0", "12", true, ""},
      {"12.0", "14.2.1", true, ""},
      {"10.15", "10.9", false, "needs macOS 10.15 or later"},
      {std::nullopt, "10.9", true, ""},
      {"12.0", std::nullopt, true, "[INFO] the release needs system version 12.0 or later; not compared on this system"},
      {"twelve", "14.2", true, "[WARN] cannot compare the system version 14.2 with twelve"},
  };
  for (const auto& test : cases) {
    parser::Config config;
    config.version = "3.2.0";
    config.minimumSystemVersion = test.minimum;
    logging::Capture capture;
    auto checked = check_system_version(config, test.system);
    EXPECT_EQ(checked.has_value(), test.runs) << test.minimum.value_or("-") << " / " << test.system.value_or("-");
    if (!test.runs) {
      EXPECT_EQ(checked.error().text(), "This Mac needs a newer version of macOS");
    }
    if (!test.logged.empty()) {
      auto lines = capture.lines();
      EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& line) {
        return line.find(test.logged) != std::string::npos;
      })) << ::testing::PrintToString(lines);
    }
  }
}

TEST(AlternateFeedLocation, JoinsServerAndTheThreeSegments) {
  AppInfo info{"biz", "prod", "Name", "id", "brand", ""};
  EXPECT_EQ(alternate_feed_location("https://config.example", info),
            "https://config.example/config/mac/biz/prod/brand/latest-mac.yml");
}

}  // namespace
}  // namespace loftwise::install
