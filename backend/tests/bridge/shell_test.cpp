// The pure half of the window shell's page bridge: the app origin, what the page may post,
// and the per-frame event script (run in node to prove that no payload breaks out of it).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "bridge/bridge.hpp"
#include "support.hpp"

namespace loftwise::shell {
namespace {

TEST(AppOrigin, OnlyTheAppsOwnOriginCounts) {
  EXPECT_TRUE(bridge::is_app_url("loftwise://app/index.html"));
  EXPECT_TRUE(bridge::is_app_url("loftwise://app/"));
  // The last two entries carry the app's address further inside, so a search anywhere in the URL
  // would wrongly accept them.
  for (const char* other :
       {"loftwise://app", "loftwise://apps/index.html", "loftwise://app.evil/index.html", "loftwise://app:80/index.html",
        "http://app/index.html", "about:blank", "", "data:text/html,loftwise://app/", "loftwise://evil/loftwise://app/"}) {
    EXPECT_FALSE(bridge::is_app_url(other)) << other;
  }
}

// The bare "/" stands for the start page, and a URL of another origin gives no path at all, so
// callers can tell it from a file that is missing.
TEST(AppOrigin, AssetPathsLoseQueryAndFragment) {
  EXPECT_EQ(bridge::app_asset_path("loftwise://app/index.html"), "/index.html");
  EXPECT_EQ(bridge::app_asset_path("loftwise://app/"), "/index.html");
  EXPECT_EQ(bridge::app_asset_path("loftwise://app/assets/a.js?v=1#x"), "/assets/a.js");
  EXPECT_EQ(bridge::app_asset_path("loftwise://app/trace.html#top"), "/trace.html");
  EXPECT_EQ(bridge::app_asset_path("http://127.0.0.1/index.html"), std::nullopt);
  // Escaped bytes name the file's own: the page's fonts have a space in their names.
  EXPECT_EQ(bridge::app_asset_path("loftwise://app/font/Nunito%20Sans-Bold600.ttf"), "/font/Nunito Sans-Bold600.ttf");
  // Two escapes in one path: %2f becomes "/" and %41 becomes "A".
  EXPECT_EQ(bridge::app_asset_path("loftwise://app/a%2fb%41"), "/a/bA");
  // %25 is a valid escape and turns into "%". "%zz" has no hexadecimal digits and "%4" ends too
  // early, so both are kept as written.
  EXPECT_EQ(bridge::app_asset_path("loftwise://app/100%25%zz%4"), "/100%%zz%4");  // malformed escapes stay
}

TEST(AppOrigin, ContentTypes) {
  EXPECT_EQ(bridge::content_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(bridge::content_type_for("/assets/index-1.js"), "text/javascript; charset=utf-8");
  // The extension is matched without regard to case.
  EXPECT_EQ(bridge::content_type_for("/assets/index-1.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(bridge::content_type_for("/swiper/slide00.png"), "image/png");
  EXPECT_EQ(bridge::content_type_for("/font/Nunito Sans-Bold600.ttf"), "font/ttf");
  // A name without an extension falls back to the type for plain bytes.
  EXPECT_EQ(bridge::content_type_for("/LICENSE"), "application/octet-stream");
}

TEST(AppOrigin, PolicyForbidsFramesAndOtherHosts) {
  std::string_view policy = bridge::content_security_policy;
  EXPECT_NE(policy.find("default-src 'self'"), std::string_view::npos);
  EXPECT_NE(policy.find("frame-src 'none'"), std::string_view::npos);
  // The semicolon belongs to the check: it proves that 'self' is the only source in the directive,
  // with no further one behind it.
  EXPECT_NE(policy.find("script-src 'self';"), std::string_view::npos);
  EXPECT_EQ(policy.find("unsafe-eval"), std::string_view::npos);
  // Finding no "http" anywhere rules out both http and https hosts in all directives.
  EXPECT_EQ(policy.find("http"), std::string_view::npos);
}

TEST(BridgeMessages, CommandsCarryNameAndArguments) {
  auto parsed = bridge::parse_bridge_message({{"cmd", "log"}, {"args", {{"message", "hi"}}}});
  ASSERT_TRUE(parsed);
  // get_if gives null when the message is of another kind, so the check below must come before the
  // pointer is used.
  auto* command = std::get_if<bridge::CommandMessage>(&*parsed);
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->name, "log");
  EXPECT_EQ(command->arguments, nlohmann::json({{"message", "hi"}}));
  // Arguments that are not an object count as none, and the command decides.
  parsed = bridge::parse_bridge_message({{"cmd", "init"}, {"args", 5}});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::get<bridge::CommandMessage>(*parsed).arguments, nlohmann::json::object());
}

TEST(BridgeMessages, WindowOperations) {
  auto size = bridge::parse_bridge_message({{"shell", "set_size"}, {"args", {{"width", 588}, {"height", 387.6}}}});
  ASSERT_TRUE(size);
  EXPECT_EQ(std::get<bridge::SetSizeMessage>(*size).width, 588);
  // 387.6 is rounded to 388; cutting off the fraction would give 387.
  EXPECT_EQ(std::get<bridge::SetSizeMessage>(*size).height, 388);
  auto intercept = bridge::parse_bridge_message({{"shell", "intercept_close"}, {"args", {{"enabled", false}}}});
  ASSERT_TRUE(intercept);
  EXPECT_FALSE(std::get<bridge::InterceptCloseMessage>(*intercept).enabled);
  EXPECT_TRUE(std::holds_alternative<bridge::CloseMessage>(*bridge::parse_bridge_message({{"shell", "close"}})));
}

// In order: values that are not objects, a command name that is not text, no name at all, an
// unknown window operation, and sizes that are missing, text, zero or far too large.
TEST(BridgeMessages, MalformedMessagesAreRefused) {
  const nlohmann::json refused[] = {
      nullptr,
      "log",
      nlohmann::json::array({"log"}),
      {{"cmd", 1}},
      {{"args", nlohmann::json::object()}},
      {{"shell", "maximize"}},
      {{"shell", "set_size"}, {"args", {{"width", 588}}}},
      {{"shell", "set_size"}, {"args", {{"width", "588"}, {"height", 388}}}},
      {{"shell", "set_size"}, {"args", {{"width", 0}, {"height", 388}}}},
      {{"shell", "set_size"}, {"args", {{"width", 1e9}, {"height", 388}}}},
  };
  for (const auto& message : refused) EXPECT_FALSE(bridge::parse_bridge_message(message)) << message.dump();
}

TEST(BridgeMessages, DecodedFromTheTextAWebViewMakesOfThem) {
  auto decoded = bridge::decode_bridge_message(R"({"cmd":"log","args":{"message":"hi"}})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::get<bridge::CommandMessage>(*decoded).name, "log");
  // "null" and "[1]" are valid JSON but not messages. The last entry starts with a complete
  // message, so it shows that text after the object is refused, not ignored.
  for (const char* refused : {"", "{", "undefined", "null", "[1]", R"({"cmd":"log"} trailing)"}) {
    EXPECT_FALSE(bridge::decode_bridge_message(refused)) << refused;
  }
}

TEST(BridgeMessages, CommandAnswersBecomeJsonTextOrStayErrors) {
  EXPECT_EQ(bridge::command_answer_json(nlohmann::json(nullptr)), "null");
  EXPECT_EQ(bridge::command_answer_json(nlohmann::json("a\"b")), R"("a\"b")");
  // Text that is not UTF-8 (a file name from the disk, say) is replaced, never refused.
  EXPECT_EQ(bridge::command_answer_json(nlohmann::json(std::string("x\xff"))), "\"x\xef\xbf\xbd\"");
  // An error passes through as an error and is not turned into JSON, so the caller can still tell
  // refusal from answer.
  auto refused = bridge::command_answer_json(Result<nlohmann::json>(fail("Download failed")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Download failed");
}

// Runs the flush script in node with a stand-in window and location; returns what the
// receiver got, as JSON text, or "none" when it was not called.
std::string run_in_node(const std::string& script, const std::string& origin_protocol, const std::string& host) {
  testing::TemporaryFolder folder;
  auto harness = folder.path() / "harness.js";
  // got starts as 'none', which keeps a receiver that was not called apart from one called with an
  // empty batch. Protocol and host are written through JSON so that they become valid JavaScript
  // literals.
  testing::write_file(harness,
                      "var got = 'none';\n"
                      "globalThis.location = {protocol: " +
                          nlohmann::json(origin_protocol).dump() + ", host: " + nlohmann::json(host).dump() +
                          "};\n"
                          "globalThis.window = {__loftwise_receive: function (b) { got = JSON.stringify(b); }};\n" +
                          script + "\nprocess.stdout.write(got);\n");
  // Error output is merged in, so a syntax error in the script shows up in the text of the failed
  // comparison.
  std::string command = "node '" + harness.string() + "' 2>&1";
  std::string output;
  // If the pipe cannot be opened, the result stays empty, which equals none of the values the
  // tests expect.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t read = 0;
    while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, read);
    pclose(pipe);
  }
  return output;
}

bool have_node() { return std::system("node --version >/dev/null 2>&1") == 0; }

TEST(EventScript, EveryEventOfAFrameArrivesInOrderUnchanged) {
  if (!have_node()) GTEST_SKIP() << "node is not installed";
  // The payloads try to leave their string in different ways: a closing script tag, quotes and
  // brackets in the event name, the line separators U+2028 and U+2029 as raw bytes, and text that
  // is no JSON.
  const std::vector<bridge::PendingEvent> events = {
      {"install_state_changed", R"({"state":"Downloading","role":"installer","progress":12.5,"total_bytes":100})"},
      {"install_finished", R"({"error":true,"message":"quote \" backslash \\ </script> end"})"},
      {"odd\"]);globalThis.evil=1;//", "\"\\u2028 \xe2\x80\xa8 \xe2\x80\xa9 line\nbreak\r\t<!--\""},
      {"install_state_changed", "not json at all ');alert(1)//"},
  };
  auto script = bridge::event_flush_script(events);
  // The receiver gets one flat array in which names and payloads alternate. A payload stays text
  // there; parsing it is left to the page.
  nlohmann::json expected = nlohmann::json::array();
  for (const auto& event : events) {
    expected.push_back(event.name);
    expected.push_back(event.payload_json);
  }
  EXPECT_EQ(run_in_node(script, "loftwise:", "app"), expected.dump());
  // An HTML parser ends a script at this text even inside a string literal, so the script must
  // carry it in an escaped form.
  EXPECT_EQ(script.find("</script"), std::string::npos);
}

// The script itself checks where it runs, and both parts count: the second run has the right
// protocol but the wrong host. The last run proves that the same script does deliver on the app's
// origin.
TEST(EventScript, OtherOriginsGetNothing) {
  if (!have_node()) GTEST_SKIP() << "node is not installed";
  auto script =
      bridge::event_flush_script(std::vector<bridge::PendingEvent>{{"install_finished", R"({"error":false,"message":null})"}});
  EXPECT_EQ(run_in_node(script, "http:", "127.0.0.1:8000"), "none");
  EXPECT_EQ(run_in_node(script, "loftwise:", "evil"), "none");
  EXPECT_EQ(run_in_node(script, "loftwise:", "app"), R"(["install_finished","{\"error\":false,\"message\":null}"])");
}

// The receiver is still called, with an empty array, so the result is "[]" and not "none".
TEST(EventScript, AnEmptyFrameIsAnEmptyBatch) {
  if (!have_node()) GTEST_SKIP() << "node is not installed";
  EXPECT_EQ(run_in_node(bridge::event_flush_script({}), "loftwise:", "app"), "[]");
}

}  // namespace
}  // namespace loftwise::shell
