// The page's events made from the install layer's typed reports: every report becomes the
// event and the payload text the page has always received, byte for byte.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "core/page_events.hpp"
#include "fakes/test_shell.hpp"
#include "util/logging.hpp"

namespace loftwise::core {
namespace {

using install::DownloadProgress;
using install::InstallStage;
using install::InstallState;
using install::StageProgress;

// Each row makes one call on PageEvents and compares the event the shell recorded with a fixed
// text. Because text is compared, not parsed JSON, the order of the keys and the difference
// between 0.0 and 0 matter too.
TEST(PageEvents, EachReportBecomesThePagesEventInItsExactForm) {
  // Stands for a percentage that cannot be computed because no sizes are known. JSON has no such
  // number, so the payload has to say null.
  const double not_a_number = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* label;
    // Holds the single call under test; the loop hands it a fresh PageEvents.
    std::function<void(core::PageEvents&)> report;
    std::string event;
    std::string payload;
  };
  // A stage without progress gives null for both `progress` and `total_bytes`, while an unknown
  // percentage with a total of 0 gives null and 0. `resumed_bytes` appears only when it is not
  // zero: 1024 adds the key, 0 leaves it out. Download reports carry no role, so theirs is null.
  const Case cases[] = {
      {"reading the feed",
       [](auto& page) {
         page.stage_changed({InstallState::Parsing, std::nullopt, std::nullopt});
       },
       "install_state_changed", R"({"state":"Parsing","role":null,"progress":null,"total_bytes":null})"},
      {"downloads about to start",
       [](auto& page) {
         page.stage_changed({InstallState::Downloading, std::nullopt, StageProgress{0.0, 0}});
       },
       "install_state_changed", R"({"state":"Downloading","role":null,"progress":0.0,"total_bytes":0})"},
      {"download progress, nothing resumed",
       [](auto& page) {
         page.download_progressed({12.5, 4096, 0});
       },
       "install_state_changed", R"({"state":"Downloading","role":null,"progress":12.5,"total_bytes":4096})"},
      {"download progress with resumed bytes",
       [](auto& page) {
         page.download_progressed({50.0, 4096, 1024});
       },
       "install_state_changed", R"({"state":"Downloading","role":null,"progress":50.0,"total_bytes":4096,"resumed_bytes":1024})"},
      {"download progress of a feed without sizes",
       [=](auto& page) {
         page.download_progressed({not_a_number, 0, 0});
       },
       "install_state_changed", R"({"state":"Downloading","role":null,"progress":null,"total_bytes":0})"},
      {"an extra component",
       [](auto& page) {
         page.stage_changed({InstallState::Installing, "node_modules", StageProgress{36.0, 100}});
       },
       "install_state_changed", R"({"state":"Installing","role":"node_modules","progress":36.0,"total_bytes":100})"},
      {"extra components without sizes",
       [=](auto& page) {
         page.stage_changed({InstallState::Installing, "codecs", StageProgress{not_a_number, 0}});
       },
       "install_state_changed", R"({"state":"Installing","role":"codecs","progress":null,"total_bytes":0})"},
      {"the product",
       [](auto& page) {
         page.stage_changed({InstallState::Installing, "installer", std::nullopt});
       },
       "install_state_changed", R"({"state":"Installing","role":"installer","progress":null,"total_bytes":null})"},
      {"success", [](auto& page) { page.finished({}); }, "install_finished", R"({"error":false,"message":null})"},
      {"failure", [](auto& page) { page.finished(fail("Download failed")); }, "install_finished",
       R"({"error":true,"message":"Download failed"})"},
      {"failure with quotes", [](auto& page) { page.finished(fail("no \"My App.app\" in it")); }, "install_finished",
       R"({"error":true,"message":"no \"My App.app\" in it"})"},
  };
  for (const auto& test : cases) {
    // Adds the row's label to any failure message, since all rows share the same checks.
    SCOPED_TRACE(test.label);
    // A new shell per row keeps earlier events out of the count below.
    testing::TestShell shell;
    core::PageEvents page(shell);
    test.report(page);
    auto events = shell.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, test.event);
    EXPECT_EQ(events[0].payload, test.payload);
  }
}

// A page that is gone must not stop an installation: a lost state event goes unsaid, a lost
// finish is logged.
TEST(PageEvents, ReportsThatCannotBeSentAreDropped) {
  testing::TestShell shell;
  // Set before the first report, so every send in this test fails.
  shell.fail_emits(true);
  core::PageEvents page(shell);
  logging::Capture capture;
  page.stage_changed({InstallState::Parsing, std::nullopt, std::nullopt});
  page.download_progressed({1.0, 100, 0});
  // Checked before `finished` is called, which ties the silence to the two state reports alone.
  EXPECT_TRUE(capture.messages().empty());
  page.finished(fail("Download failed"));
  // Exactly one message carries this prefix, so the lost finish is reported once and not repeated.
  EXPECT_EQ(capture.count("cannot send install_finished: "), 1u);
  // The shell recorded none of the three reports.
  EXPECT_TRUE(shell.events().empty());
}

}  // namespace
}  // namespace loftwise::core
