// loftwise-release: the vendor's release tool. Writes a release's feed from its archives,
// signs it, renews its expiry, and checks a published release as the installer will see it;
// also offers loftwise-sign's key commands with the same flags, files and outputs.
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.hpp"
#include "release/release_check.hpp"
#include "release/release_feed.hpp"
#include "sign/signing_commands.hpp"
#include "util/build_settings.hpp"

namespace {

using namespace loftwise;
using namespace loftwise::release;

constexpr const char* program = "loftwise-release";

std::string usage() {
  return "Usage:\n"
         "  loftwise-release feed --out DIR --version V --base-url URL --product [ARCH=]FILE [--product ...]\n"
         "                        [--component ROLE VERSION FILE ...] [--app-id ID] [--minimum-system-version V]\n"
         "                        [--expires-in DAYS] [--key KEY_FILE] [--branding DIR] [--allow-older]\n"
         "                        [--mirror BASE_URL ...]\n"
         "      Writes DIR/latest-mac.yml (and with --key DIR/latest-mac.yml.sig) for the archives, which\n"
         "      are published under URL with their own file names (and under each mirror's BASE_URL,\n"
         "      which the installer tries in order when an address fails); ARCH is x64, arm64 or universal\n"
         "      and otherwise read from the file name. Copies no archive; says where each file goes.\n"
         "  loftwise-release renew --out DIR --expires-in DAYS --key KEY_FILE [--previous-key PUBLIC_KEY_FILE]\n"
         "      Moves the expiry of DIR/latest-mac.yml to now + DAYS and signs it again, once\n"
         "      DIR/latest-mac.yml.sig has shown it unchanged: valid under KEY_FILE's public key or,\n"
         "      after a change of keys, under the old public key in PUBLIC_KEY_FILE (as public-key prints it).\n"
         "  loftwise-release check FEED_URL [--public-key KEY] [--branding DIR] [--app-id ID]\n"
         "                         [--config-server ORIGIN] [--full]\n"
         "      Checks a published release with the installer's HTTP client: every address, mirrors\n"
         "      included, answers byte ranges with the feed's size; with --full every file is downloaded\n"
         "      from each address and its digest compared. Exits 0 only when every row passes.\n" +
         loftwise::signing::signing_usage(program) +
         "\nExit codes: 0 done (check: every row passes); 1 refused or failed; 2 wrong usage.\n";
}

// Returns the exit code as well as printing, so a command can end with a single return statement.
// failure does the same for a command that was understood but did not succeed.
int usage_error(const std::string& problem) {
  std::fprintf(stderr, "%s: %s (see %s --help)\n", program, problem.c_str(), program);
  return signing::exit_usage;
}

int failure(const std::string& problem) {
  std::fprintf(stderr, "%s: %s\n", program, problem.c_str());
  return signing::exit_failure;
}

// Walks the arguments after the command, handing out flag values.
class Arguments {
 public:
  explicit Arguments(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}
  bool done() const { return next_ >= arguments_.size(); }
  // Does no bounds check: call it only after done() has returned false, as the command loops and
  // value_of do. The reference points into arguments_, so the loops copy it before taking more.
  const std::string& take() { return arguments_[next_++]; }
  // Takes the next argument as it stands, even one that begins with a dash: in "--out --key", the
  // text --key becomes the value of --out. With nothing left it sets problem and returns nullopt,
  // and the caller only has to leave its loop.
  std::optional<std::string> value_of(const std::string& flag) {
    if (done()) {
      problem = flag + " needs a value";
      return std::nullopt;
    }
    return take();
  }
  // The first thing found wrong, written by value_of or by the command itself. Empty after the
  // loop means that every argument was understood.
  std::string problem;

 private:
  std::vector<std::string> arguments_;
  std::size_t next_ = 0;
};

// Reads a whole number of days from 1 to 36500, or returns nullopt. from_chars accepts no leading
// space or sign and reports overflow through its error code.
std::optional<std::uint32_t> read_days(const std::string& text) {
  std::uint32_t days = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), days);
  // The end test refuses trailing text: for "30d" from_chars reads 30 without an error but stops
  // at the d, which is not the end of the text.
  if (error != std::errc() || end != text.data() + text.size() || days == 0 || days > 36500) return std::nullopt;
  return days;
}

// Warnings go to standard error and the placement lines to standard output, so redirected output
// holds only the list of files.
void print_release(const WrittenRelease& release) {
  for (const std::string& warning : release.warnings) std::fprintf(stderr, "%s: warning: %s\n", program, warning.c_str());
  std::printf("where each file goes:\n");
  for (const std::string& line : release.placement) std::printf("  %s\n", line.c_str());
}

// Turns the flags into a FeedRequest and hands it to write_release. A break inside a branch leaves
// the loop with arguments.problem set, and the test after the loop reports it before any missing
// flag is mentioned. Apart from --mirror, --product and --component, which add to lists, a
// repeated flag replaces its earlier value.
int feed(std::vector<std::string> raw) {
  Arguments arguments(std::move(raw));
  FeedRequest request;
  // These record whether each required flag was seen at all; an empty value still counts as given.
  bool have_out = false, have_version = false, have_base = false;
  while (!arguments.done()) {
    const std::string flag = arguments.take();
    // Takes the value that follows the current flag. Each call moves on by one argument, which is
    // how --component reads three in a row.
    auto value = [&]() { return arguments.value_of(flag); };
    if (flag == "--out") {
      auto text = value();
      if (!text) break;
      request.out = *text;
      have_out = true;
    } else if (flag == "--version") {
      auto text = value();
      if (!text) break;
      request.version = *text;
      have_version = true;
    } else if (flag == "--base-url") {
      auto text = value();
      if (!text) break;
      request.base_url = *text;
      have_base = true;
    } else if (flag == "--mirror") {
      auto text = value();
      if (!text) break;
      request.mirror_base_urls.push_back(*text);
    } else if (flag == "--product") {
      auto text = value();
      if (!text) break;
      request.products.push_back(read_product_argument(*text));
    } else if (flag == "--component") {
      auto role = value();
      // Each part is taken only if the one before it was there, so a missing role or version
      // leaves file empty too and the single test below covers all three.
      auto version = role ? value() : std::nullopt;
      auto file = version ? value() : std::nullopt;
      if (!file) {
        // Replaces the general "needs a value" text from value_of, which would not say which parts
        // are expected.
        arguments.problem = "--component needs ROLE VERSION FILE";
        break;
      }
      request.components.push_back(ComponentInput{*role, *version, *file});
    } else if (flag == "--app-id") {
      auto text = value();
      if (!text) break;
      request.app_id = *text;
    } else if (flag == "--minimum-system-version") {
      auto text = value();
      if (!text) break;
      request.minimum_system_version = *text;
    } else if (flag == "--expires-in") {
      auto text = value();
      if (!text) break;
      request.expires_in_days = read_days(*text);
      // An empty expires_in_days is also what a request without the flag holds, so an unreadable
      // number must stop here or it would pass as no --expires-in.
      if (!request.expires_in_days) {
        arguments.problem = "--expires-in needs a whole number of days from 1 to 36500, not " + *text;
        break;
      }
    } else if (flag == "--key") {
      auto text = value();
      if (!text) break;
      request.key_file = *text;
    } else if (flag == "--branding") {
      auto text = value();
      if (!text) break;
      request.branding = *text;
    } else if (flag == "--allow-older") {
      request.allow_older = true;
    } else {
      arguments.problem = "feed does not know " + flag;
      break;
    }
  }
  if (!arguments.problem.empty()) return usage_error(arguments.problem);
  if (!have_out) return usage_error("feed needs --out DIR");
  if (!have_version) return usage_error("feed needs --version V");
  if (!have_base) return usage_error("feed needs --base-url URL");
  // products is tested by its size and needs no flag of its own, since every --product adds an
  // entry.
  if (request.products.empty()) return usage_error("feed needs at least one --product FILE");
  auto written = write_release(request, ReleaseClock::from_system());
  if (!written) return failure(written.error().message);
  print_release(*written);
  return signing::exit_success;
}

// Works like feed, but needs no separate flags for what was given: an optional that is still empty
// after the loop means that its flag never came. The last occurrence of a flag wins.
int renew(std::vector<std::string> raw) {
  Arguments arguments(std::move(raw));
  std::optional<std::string> out, key, previous_key;
  std::optional<std::uint32_t> days;
  while (!arguments.done()) {
    const std::string flag = arguments.take();
    if (flag == "--out") {
      out = arguments.value_of(flag);
      if (!out) break;
    } else if (flag == "--key") {
      key = arguments.value_of(flag);
      if (!key) break;
    } else if (flag == "--previous-key") {
      previous_key = arguments.value_of(flag);
      if (!previous_key) break;
    } else if (flag == "--expires-in") {
      auto text = arguments.value_of(flag);
      if (!text) break;
      days = read_days(*text);
      if (!days) {
        arguments.problem = "--expires-in needs a whole number of days from 1 to 36500, not " + *text;
        break;
      }
    } else {
      arguments.problem = "renew does not know " + flag;
      break;
    }
  }
  if (!arguments.problem.empty()) return usage_error(arguments.problem);
  if (!out || !key || !days) return usage_error("renew needs --out DIR, --expires-in DAYS and --key KEY_FILE");
  // Stays empty without --previous-key, which tells renew_release that there is no older key to
  // try.
  std::optional<std::filesystem::path> previous_key_file;
  if (previous_key) previous_key_file = *previous_key;
  auto written = renew_release(*out, *days, *key, ReleaseClock::from_system(), previous_key_file);
  if (!written) return failure(written.error().message);
  print_release(*written);
  return signing::exit_success;
}

// Builds a CheckRequest, runs check_release with a real HTTP client and prints the report. A
// release that fails its checks still gives a report; only a request that cannot be carried out
// ends in failure with a message.
int check(std::vector<std::string> raw) {
  Arguments arguments(std::move(raw));
  CheckRequest request;
  // The defaults are set before the loop so that a flag can replace them: --config-server
  // overwrites the built-in address. Whether the system checks run depends on the machine alone.
  request.system_bundle_checks = system_checks_bundles();
  request.config_server = std::string(settings::config_server);
  request.now = std::time(nullptr);
  bool have_feed = false;
  while (!arguments.done()) {
    const std::string argument = arguments.take();
    if (argument == "--public-key") {
      request.public_key = arguments.value_of(argument);
      if (!request.public_key) break;
    } else if (argument == "--branding") {
      auto text = arguments.value_of(argument);
      if (!text) break;
      request.branding = *text;
    } else if (argument == "--app-id") {
      request.app_id = arguments.value_of(argument);
      if (!request.app_id) break;
    } else if (argument == "--config-server") {
      auto text = arguments.value_of(argument);
      if (!text) break;
      request.config_server = *text;
    } else if (argument == "--full") {
      // Known flags are matched above, so a leading dash here means an unknown one. A second
      // address is refused as well, since one run checks one feed.
      request.full = true;
    } else if (argument.starts_with("-") || have_feed) {
      arguments.problem = "check does not know " + argument;
      break;
    } else {
      request.feed_url = argument;
      have_feed = true;
    }
  }
  if (!arguments.problem.empty()) return usage_error(arguments.problem);
  if (!have_feed) return usage_error("check needs FEED_URL");
  while (!request.config_server.empty() && request.config_server.back() == '/') request.config_server.pop_back();
  auto client = net::create_http_client();
  if (!client) return failure(client.error().message);
  auto report = check_release(*client, request);
  if (!report) return failure(report.error().message);
  std::fputs(format_report(*report).c_str(), stdout);
  // One failed row is enough for the failure code, so a script can rely on the exit status without
  // reading the table.
  return report->passed() ? signing::exit_success : signing::exit_failure;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) return usage_error("no command");
  std::string command = arguments.front();
  // From here on arguments holds only what follows the command, which is what the commands expect.
  arguments.erase(arguments.begin());
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(usage().c_str(), stdout);
    return signing::exit_success;
  }
  // Asked before the tool's own commands, so a signing command named feed, renew or check would
  // hide the one below.
  if (signing::is_signing_command(command)) return signing::run_signing_command(program, command, arguments);
  if (command == "feed") return feed(std::move(arguments));
  if (command == "renew") return renew(std::move(arguments));
  if (command == "check") return check(std::move(arguments));
  return usage_error("unknown command: " + command);
}
