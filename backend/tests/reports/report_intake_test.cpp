// What the public side refuses before storing anything: logs that are not gzip or inflate too
// far, report forms with a missing, repeated or overlong field or a bad GUID, and tracking
// addresses without a usable state. Compressed with the installer's own gzip writer.
#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

#include "report/gzip.hpp"
#include "reports/log_inflate.hpp"
#include "reports/log_reading.hpp"
#include "reports/report_intake.hpp"

namespace loftwise::reports {
namespace {

std::string gzip(const std::string& text) {
  std::vector<std::uint8_t> content(text.begin(), text.end());
  auto bytes = report::compress_to_gzip(content);
  EXPECT_TRUE(bytes);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

const std::string failed_log =
    "[2026-12-02][11:00:00][loftwise][INFO] install a/b/c, name: N, id, feed f\n"
    "[2026-12-02][11:00:00][loftwise::report][INFO] start get bug report config, com.x.installer, 1.1.3\n"
    "[2026-12-02][11:00:05][loftwise][ERROR] failed to install app: Download failed\n";

TEST(LogInflate, GivesBackTheLog) {
  auto inflated = inflate_log(gzip(failed_log));
  ASSERT_TRUE(inflated) << inflated.error().text();
  EXPECT_EQ(*inflated, failed_log);
  // Two members are one file, as gzip itself reads them.
  auto twice = inflate_log(gzip("one ") + gzip("two"));
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, "one two");
}

TEST(LogInflate, RefusesWhatIsNotAWholeGzipLog) {
  auto whole = gzip(failed_log);
  const std::pair<std::string, std::string> cases[] = {
      {"", "not gzip data"},
      {"plain text, not compressed", "not gzip data"},
      {whole.substr(0, whole.size() / 2), "the log is cut short"},
      {whole.substr(0, 10) + std::string(40, '\x55'), "not gzip data"},
  };
  for (const auto& [input, reason] : cases) {
    auto inflated = inflate_log(input);
    ASSERT_FALSE(inflated) << reason;
    EXPECT_EQ(inflated.error().text(), reason);
  }
}

TEST(LogInflate, StopsABombAtEitherLimit) {
  // 4 MiB of zeros compress about 1000:1.
  auto bomb = gzip(std::string(std::size_t{4} << 20, '\0'));
  auto by_ratio = inflate_log(bomb);
  ASSERT_FALSE(by_ratio);
  EXPECT_EQ(by_ratio.error().text(), "the log inflates by more than 1:200");
  // With the ratio out of the way, the size limit holds.
  auto by_size = inflate_log(bomb, InflateLimits{std::size_t{1} << 20, 100000});
  ASSERT_FALSE(by_size);
  EXPECT_EQ(by_size.error().text(), "the log inflates past 1 MiB");
  // Just under both limits passes.
  EXPECT_TRUE(inflate_log(bomb, InflateLimits{std::size_t{4} << 20, 100000}));
}

// A gzip member's header with FHCRC set, its CRC-16 right or wrong, before a member's
// deflate data and trailer.
std::string with_header_checksum(const std::string& member, bool right) {
  std::string header = member.substr(0, 10);
  header[3] = static_cast<char>(header[3] | 0x02);
  auto crc = crc32(0, reinterpret_cast<const Bytef*>(header.data()), static_cast<uInt>(header.size()));
  if (!right) crc ^= 0xFFFF;
  header += static_cast<char>(crc & 0xFF);
  header += static_cast<char>((crc >> 8) & 0xFF);
  return header + member.substr(10);
}

// The size a member's trailer names is the sender's word: a log is read the same whatever it
// says, and the limits hold against a trailer that understates a bomb.
TEST(LogInflate, ReadsEveryShapeOfGzipAlike) {
  // Numbered lines compress a few times over, well within the ratio.
  std::string large;
  for (int line = 0; line < 30000; ++line) large += "line " + std::to_string(line * 7919 % 100003) + "\n";
  auto whole = gzip(failed_log);
  auto understated_bomb = gzip(std::string(std::size_t{4} << 20, '\0'));
  understated_bomb.replace(understated_bomb.size() - 4, 4, std::string("\x10\0\0\0", 4));
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> log;  // nullopt: refused
    std::string reason;
  };
  const Case cases[] = {
      {"a large member before a small one", gzip(large) + gzip("b"), large + "b", ""},
      {"zero padding after the member", whole + std::string(7, '\0'), failed_log, ""},
      {"something else after the member", whole + "junk", std::nullopt, "not gzip data"},
      {"a right header checksum", with_header_checksum(whole, true), failed_log, ""},
      {"a wrong header checksum", with_header_checksum(whole, false), std::nullopt, "not gzip data"},
      {"a trailer with the wrong length", whole.substr(0, whole.size() - 1) + "\x7f", std::nullopt, "not gzip data"},
      {"a bomb whose trailer names 16 bytes", understated_bomb, std::nullopt, "the log inflates by more than 1:200"},
  };
  for (const auto& [name, input, log, reason] : cases) {
    auto inflated = inflate_log(input);
    if (log) {
      ASSERT_TRUE(inflated) << name << ": " << inflated.error().text();
      EXPECT_EQ(*inflated, *log) << name;
    } else {
      ASSERT_FALSE(inflated) << name;
      EXPECT_EQ(inflated.error().text(), reason) << name;
    }
  }
  // One byte past the size limit is refused, exactly at it passes.
  const InflateLimits one_mib{std::size_t{1} << 20, 100000};
  EXPECT_FALSE(inflate_log(gzip(std::string((std::size_t{1} << 20) + 1, 'x')), one_mib));
  EXPECT_TRUE(inflate_log(gzip(std::string(std::size_t{1} << 20, 'x')), one_mib));
}

FormFields installer_form(const std::string& log_gzip) {
  return {{"app_id", {"com.sonvera.streamrec.converter.installer", {}}},
          {"app_detail_name", {"Sonvera Stream Recorder", {}}},
          {"app_version", {"1.1.3", {}}},
          {"email", {"noreply@loftwise.invalid", {}}},
          {"error_code", {"9999", {}}},
          {"os_type", {"mac", {}}},
          {"guid", {"5F0C2A1E-4B7D-4C3E-9A8B-1C2D3E4F5A6B", {}}},
          {"uid", {"00:00:00:00:00:00", {}}},
          {"upload1", {log_gzip, "com.sonvera.streamrec.converter.installer-mac.zip"}}};
}

TEST(ReportForm, KeepsTheFieldsAndWhatTheLogSays) {
  auto report = read_report_form(installer_form(gzip(failed_log)), "2026-12-02T11:00:06Z");
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->guid, "5f0c2a1e-4b7d-4c3e-9a8b-1c2d3e4f5a6b");
  EXPECT_EQ(report->app_detail_name, "Sonvera Stream Recorder");
  EXPECT_EQ(report->installer_version, "1.1.3");
  EXPECT_EQ(report->failure, "Download failed");
  EXPECT_EQ(report->signature, "Download failed");
  EXPECT_EQ(report->log_gzip, gzip(failed_log));
  EXPECT_EQ(report->received_at, "2026-12-02T11:00:06Z");
}

TEST(ReportForm, ALogWithoutAFailureIsKeptAsUnreadable) {
  auto report = read_report_form(installer_form(gzip("\x01\x02 not a log")), "2026-12-02T11:00:06Z");
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->signature, unreadable_log_signature);
}

TEST(ReportForm, RefusesWithOneLineReason) {
  struct Case {
    const char* reason;
    void (*change)(FormFields&);
  };
  const Case cases[] = {
      {"missing field guid", [](FormFields& form) { form.erase("guid"); }},
      {"missing field upload1", [](FormFields& form) { form.erase("upload1"); }},
      {"field uid given twice",
       [](FormFields& form) {
         form.emplace("uid", FormField{"again", {}});
       }},
      {"field app_detail_name is too long",
       [](FormFields& form) { form.find("app_detail_name")->second.content = std::string(1025, 'n'); }},
      {"guid is not a GUID", [](FormFields& form) { form.find("guid")->second.content = "../../etc/passwd"; }},
      {"guid is not a GUID", [](FormFields& form) { form.find("guid")->second.content = "5f0c2a1e-4b7d-4c3e-9a8b-1c2d3e4f5a6"; }},
      {"guid is not a GUID",
       [](FormFields& form) { form.find("guid")->second.content = "5f0c2a1e04b7d-4c3e-9a8b-1c2d3e4f5a6b"; }},
      {"upload1: not gzip data", [](FormFields& form) { form.find("upload1")->second.content = "PK\x03\x04 a zip"; }},
  };
  for (const auto& [reason, change] : cases) {
    auto form = installer_form(gzip(failed_log));
    change(form);
    auto report = read_report_form(form, "2026-12-02T11:00:06Z");
    ASSERT_FALSE(report) << reason;
    EXPECT_EQ(report.error().text(), reason);
  }
}

TEST(TrackingTarget, ReadsStateAndInstaller) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/track/download?state=Downloading&nocache=1734500000000", "Downloading", "download"},
      // The page appends "?state=" after the branding's own query.
      {"/track/install?brand=sonvera&app=rec?state=Installing&nocache=17", "Installing", "install?app=rec&brand=sonvera"},
      {"/track/install?app=rec&brand=sonvera?state=Installing&nocache=99", "Installing", "install?app=rec&brand=sonvera"},
      {"/track/a%20b?state=success", "success", "a b"},
  };
  for (const auto& [target, state, installer] : cases) {
    auto hit = read_tracking_target(target);
    ASSERT_TRUE(hit) << target << ": " << hit.error().text();
    EXPECT_EQ(hit->state, state) << target;
    EXPECT_EQ(hit->installer, installer) << target;
  }
}

TEST(TrackingTarget, RefusesWithoutAUsableState) {
  const std::pair<std::string, const char*> cases[] = {
      {"/track/x?nocache=1", "missing state"},
      {"/track/x?state=&nocache=1", "missing state"},
      {"/track/x?state=a&state=b", "state given twice"},
      {"/track/x?state=%3Cscript%3E", "bad state"},
      {"/track/x?state=" + std::string(40, 'a'), "bad state"},
      {"/track/" + std::string(600, 'p') + "?state=error", "tracking address too long"},
      {"/track/x%0Ay?state=error", "bad tracking address"},
  };
  for (const auto& [target, reason] : cases) {
    auto hit = read_tracking_target(target);
    ASSERT_FALSE(hit) << target;
    EXPECT_EQ(hit.error().text(), reason) << target;
  }
}

}  // namespace
}  // namespace loftwise::reports
