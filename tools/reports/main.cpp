// loftwise-reports: the vendor's report service. `serve` receives what installers send (the
// report address request, problem reports, tracking pages) into a database; the other
// commands read and tend that database.
#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "reports/dashboard_api.hpp"
#include "reports/log_inflate.hpp"
#include "reports/report_json.hpp"
#include "reports/report_service.hpp"
#include "reports/report_store.hpp"
#include "reports/service_log.hpp"
#include "util/address_mask.hpp"

namespace {

using namespace loftwise;
using namespace loftwise::reports;

// These are the exit codes that the usage text promises to scripts: 1 when the work itself failed,
// 2 when the command line was wrong.
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;
// Commands given no --database use this, and it is spliced into the usage text. Its "sqlite:"
// prefix matters, because open_store goes by it when it settles the number of connections.
constexpr const char* default_database = "sqlite:loftwise-reports.db";

// Only the database default comes from its constant. The other defaults are typed out in the text,
// so a change to them in the options has to be repeated here by hand.
std::string usage() {
  return "Usage:\n"
         "  loftwise-reports serve --public-url URL [--listen ADDR:PORT] [--admin-listen ADDR:PORT]\n"
         "                         [--retention-days N] [--rate-limit PER_MINUTE] [--workers N]\n"
         "                         [--header-timeout SECONDS] [--body-timeout SECONDS]\n"
         "      Receives reports and tracking hits on --listen (default 0.0.0.0:8080); answers the\n"
         "      vendor's read requests and the dashboard (/, /api/v1/...) on\n"
         "      --admin-listen only (default 127.0.0.1:8081). Applies missing migrations first and\n"
         "      purges reports older than --retention-days (default 90; 0 keeps all) once a day.\n"
         "      The rate limit (default 120 a minute per client address, 0 for none) is counted in\n"
         "      this process's memory: each instance counts on its own.\n"
         "  loftwise-reports failures [--since DATE] [--installer-version V] [--json]\n"
         "      The failure groups, largest first.\n"
         "  loftwise-reports show GUID\n"
         "      One report: its fields, what was read from its log, and the log.\n"
         "  loftwise-reports funnel [--since DATE] [--json]\n"
         "      Tracking hits per state, in all and per day and installer.\n"
         "  loftwise-reports purge --older-than DAYS\n"
         "  loftwise-reports migrate\n"
         "Every command takes --database sqlite:PATH (default " +
         std::string(default_database) +
         ") or --database postgresql://...\n"
         "Exit codes: 0 done; 1 failed; 2 wrong usage.\n";
}

// Problems go to stderr, so that output piped from stdout holds results alone. The exit code is
// handed back so that a command can report and leave in one return statement.
int usage_error(const std::string& problem) {
  std::fprintf(stderr, "loftwise-reports: %s (see loftwise-reports --help)\n", problem.c_str());
  return exit_usage;
}

int failure(const std::string& problem) {
  // A postgresql:// address in a database error may carry a password.
  std::fprintf(stderr, "loftwise-reports: %s\n", util::mask_address_secrets(problem).c_str());
  return exit_failure;
}

// The whole text has to be the number: "90" gives 90, while "", "90d" and "+5" give nothing. "-3"
// parses but is dropped as negative, and a number too large for long is refused through the error
// from_chars sets.
std::optional<long> whole_number(const std::string& text) {
  long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// The flags after the command: "--name value" pairs, switches and positional words.
struct Flags {
  // Keyed by the flag as typed, dashes included. A flag given twice keeps its last value.
  std::map<std::string, std::string> values;
  std::vector<std::string> switches;
  std::vector<std::string> words;
  // Empty when reading succeeded. Otherwise the other members hold just what was read before the
  // fault, so the commands check this before they use anything else.
  std::string problem;

  bool has(const std::string& name) const { return std::find(switches.begin(), switches.end(), name) != switches.end(); }
  // With `otherwise` left empty, an absent flag and one given an empty value look the same. Where
  // the difference matters, as for the numbers in serve, `values` is asked directly.
  std::string value(const std::string& name, const std::string& otherwise = "") const {
    auto found = values.find(name);
    return found == values.end() ? otherwise : found->second;
  }
};

// Known names are tested first, then the leading dashes, so what is left over is a word. "GUID
// --database sqlite:x.db" gives one word, GUID, and one value under "--database". "--database=x"
// is not split at the equals sign and is refused as unknown.
Flags read_flags(const std::vector<std::string>& arguments, const std::vector<std::string>& with_values,
                 const std::vector<std::string>& switches) {
  Flags flags;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const auto& argument = arguments[index];
    if (std::find(with_values.begin(), with_values.end(), argument) != with_values.end()) {
      if (index + 1 >= arguments.size()) {
        flags.problem = argument + " needs a value";
        return flags;
      }
      // The increment consumes the value too, so the loop goes on behind it. The value is not
      // compared with the flag names, whatever it looks like.
      flags.values[argument] = arguments[++index];
    } else if (std::find(switches.begin(), switches.end(), argument) != switches.end()) {
      flags.switches.push_back(argument);
    } else if (argument.starts_with("--")) {
      flags.problem = "unknown flag " + argument;
      return flags;
    } else {
      flags.words.push_back(argument);
    }
  }
  return flags;
}

// `connections` for PostgreSQL; SQLite's writers take turns whatever the number, so it gets one.
Result<std::unique_ptr<ReportStore>> open_store(const Flags& flags, bool migrate, int connections = 1) {
  const auto url = flags.value("--database", default_database);
  if (url.starts_with("sqlite:")) connections = 1;
  std::vector<std::unique_ptr<SqlConnection>> opened;
  // At least one connection is opened even for a count below 1. If a later one fails, the early
  // return closes those already opened, because the vector owns them.
  for (int index = 0; index < std::max(1, connections); ++index) {
    auto connection = open_database(url);
    if (!connection) return std::unexpected(connection.error());
    opened.push_back(std::move(*connection));
  }
  auto store = std::make_unique<ReportStore>(std::move(opened));
  if (migrate) {
    auto applied = store->migrate();
    if (!applied) return std::unexpected(applied.error());
  } else {
    // Without `migrate` the schema is left alone and just compared. An older one is refused before
    // a command can query tables or columns it lacks; a newer one passes.
    auto version = store->schema_version();
    if (!version) return std::unexpected(version.error());
    if (*version < latest_schema_version()) return fail("the database is not migrated yet (run loftwise-reports migrate)");
  }
  return store;
}

void print_json(const nlohmann::ordered_json& value) {
  // By default dump throws on text that is not valid UTF-8. With this handler bad bytes become the
  // replacement character, so one odd string cannot stop the whole answer.
  std::cout << value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

// The separator depends on the text so far, so "a" and "b" give "a, b". An empty list gives "-",
// which keeps the column visible in the printed line.
std::string joined(const std::vector<std::string>& values) {
  std::string text;
  for (const auto& value : values) text += (text.empty() ? "" : ", ") + value;
  return text.empty() ? "-" : text;
}

// The flags are all checked before the database is opened, so a mistyped command line ends with
// exit code 2 and has applied no migration.
int serve(const std::vector<std::string>& arguments) {
  auto flags = read_flags(arguments,
                          {"--listen", "--admin-listen", "--database", "--public-url", "--retention-days", "--rate-limit",
                           "--workers", "--header-timeout", "--body-timeout"},
                          {});
  if (!flags.problem.empty()) return usage_error(flags.problem);
  if (!flags.words.empty()) return usage_error("serve takes no word " + flags.words.front());
  ServeOptions options;
  options.public_url = flags.value("--public-url");
  options.dashboard_files = &dashboard_files();
  // An absent --public-url reads as an empty string, which fails this test as well. That is what
  // makes the flag mandatory.
  if (!options.public_url.starts_with("http://") && !options.public_url.starts_with("https://")) {
    return usage_error("--public-url must be the http:// or https:// address installers reach");
  }
  // Without the flag the address that ServeOptions starts with stays in force; the same goes for
  // --admin-listen below.
  if (auto listen = flags.value("--listen"); !listen.empty()) {
    auto address = parse_listen_address(listen);
    if (!address) return usage_error(address.error().text());
    options.public_listen = *address;
  }
  if (auto listen = flags.value("--admin-listen"); !listen.empty()) {
    auto address = parse_listen_address(listen);
    if (!address) return usage_error(address.error().text());
    options.admin_listen = *address;
  }
  // Each numeric flag is paired with the setter for its option, so the loop below can apply one
  // parsing and range rule to all of them. The lambdas refer to `options`, which outlives the
  // table.
  const std::pair<const char*, std::function<void(long)>> numbers[] = {
      {"--retention-days", [&](long value) { options.retention_days = static_cast<int>(value); }},
      {"--rate-limit", [&](long value) { options.rate_limit_per_minute = static_cast<int>(value); }},
      {"--workers", [&](long value) { options.workers = static_cast<int>(value); }},
      {"--header-timeout", [&](long value) { options.header_timeout = std::chrono::seconds(value); }},
      {"--body-timeout", [&](long value) { options.body_timeout = std::chrono::seconds(value); }},
  };
  for (const auto& [flag, apply] : numbers) {
    if (!flags.values.contains(flag)) continue;
    auto value = whole_number(flags.value(flag));
    // The upper limit also keeps the casts to int above within range, since long may be wider.
    if (!value || *value > 1000000) return usage_error(std::string(flag) + " needs a whole number");
    apply(*value);
  }
  // whole_number lets 0 through, because 0 has a meaning for the retention days and the rate
  // limit. A count of workers has no such use for it.
  if (options.workers < 1) return usage_error("--workers needs at least 1");

  // The signals that end the service are taken by sigwait below, never by a handler, so every
  // thread started from here on inherits them blocked.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  // This has to come before the service starts its threads: a thread that left these signals
  // unblocked could take one and end the process without the orderly stop. A signal that arrives
  // during the migrations stays pending until sigwait collects it.
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  // With PostgreSQL, 4 workers get 4 connections and 20 workers get 8. The store is declared
  // before the service that works on it, so it is destroyed after it.
  auto store = open_store(flags, true, std::min(options.workers, 8));
  if (!store) return failure(store.error().text());
  ReportService service(**store, options);
  if (auto started = service.start(); !started) return failure(started.error().text());
  // The ports are asked of the started service and not taken from the options, so this line has to
  // follow start().
  log_line(LogLevel::info, "public listener on " + options.public_listen.host + ":" + std::to_string(service.public_port()) +
                               ", admin listener on " + options.admin_listen.host + ":" + std::to_string(service.admin_port()));
  int signal_number = 0;
  // The main thread sleeps here for the whole life of the service, until SIGINT or SIGTERM
  // arrives.
  sigwait(&ending, &signal_number);
  log_line(LogLevel::info, "stopping");
  service.stop();
  return 0;
}

// Like the other reading commands, this one opens the store without migrating it, so looking at a
// database never changes its schema.
int failures(const std::vector<std::string>& arguments) {
  auto flags = read_flags(arguments, {"--database", "--since", "--installer-version"}, {"--json"});
  if (!flags.problem.empty()) return usage_error(flags.problem);
  auto store = open_store(flags, false);
  if (!store) return failure(store.error().text());
  auto groups = (*store)->failure_groups(flags.value("--since"), flags.value("--installer-version"));
  if (!groups) return failure(groups.error().text());
  // The JSON branch returns before the text output, so "no failures" is never mixed into it; an
  // empty result stays JSON.
  if (flags.has("--json")) {
    print_json(groups_json(*groups));
    return 0;
  }
  for (const auto& group : *groups) {
    std::cout << group.count << "  " << group.signature << "\n"
              << "    seen " << group.first_seen << " to " << group.last_seen << ", latest report " << group.latest_guid << "\n"
              << "    installer " << joined(group.installer_versions) << "; product " << joined(group.product_versions)
              << "; system " << joined(group.systems) << "; architecture " << joined(group.architectures) << "\n";
  }
  if (groups->empty()) std::cout << "no failures\n";
  return 0;
}

int show(const std::vector<std::string>& arguments) {
  auto flags = read_flags(arguments, {"--database"}, {});
  if (!flags.problem.empty()) return usage_error(flags.problem);
  if (flags.words.size() != 1) return usage_error("show needs one GUID");
  auto store = open_store(flags, false);
  if (!store) return failure(store.error().text());
  // There are two layers to check: the outer result fails when the lookup itself failed, the inner
  // optional is empty when no report has this GUID. Both end with exit code 1, but with different
  // messages.
  auto report = (*store)->find_report(flags.words.front());
  if (!report) return failure(report.error().text());
  if (!*report) return failure("no report " + flags.words.front());
  const auto fields = report_json(**report);
  // What an installer wrote is printed through the address masking again: a log from an
  // older or a foreign installer may carry a password or a signed query in the clear.
  for (const auto& [name, value] : fields.items()) {
    // A string is taken out with get, because dump would print it with quotes and escapes. Numbers
    // and other values have no such plain form and go through dump.
    std::cout << name << ": " << util::mask_address_secrets(value.is_string() ? value.get<std::string>() : value.dump()) << "\n";
  }
  // The store keeps the log compressed. If it cannot be inflated, the reason is printed in
  // parentheses in its place; the fields above are already out, and the command still returns 0.
  auto log = inflate_log((*report)->log_gzip);
  std::cout << "log:\n" << (log ? util::mask_address_secrets(*log) : "(" + log.error().text() + ")\n");
  return 0;
}

// The text form prints the totals per state first, then one indented line for each entry of the
// daily counts, in the order the store returned them.
int funnel(const std::vector<std::string>& arguments) {
  auto flags = read_flags(arguments, {"--database", "--since"}, {"--json"});
  if (!flags.problem.empty()) return usage_error(flags.problem);
  auto store = open_store(flags, false);
  if (!store) return failure(store.error().text());
  auto counted = (*store)->funnel(flags.value("--since"));
  if (!counted) return failure(counted.error().text());
  if (flags.has("--json")) {
    print_json(funnel_json(*counted));
    return 0;
  }
  for (const auto& [state, hits] : counted->totals) std::cout << state << ": " << hits << "\n";
  for (const auto& day : counted->days)
    std::cout << "  " << day.day << "  " << day.state << "  " << day.hits << "  " << day.installer << "\n";
  return 0;
}

int purge(const std::vector<std::string>& arguments) {
  auto flags = read_flags(arguments, {"--database", "--older-than"}, {});
  if (!flags.problem.empty()) return usage_error(flags.problem);
  // A missing --older-than reads as an empty string, which is no number, so nothing is deleted
  // without an explicit age.
  auto days = whole_number(flags.value("--older-than"));
  // The limit keeps the subtraction below in range: 100000 days are about 8.64e18 nanoseconds,
  // just under the 9.22e18 that a signed 64-bit clock count can hold.
  if (!days || *days > 100000) return usage_error("purge needs --older-than DAYS");
  auto store = open_store(flags, false);
  if (!store) return failure(store.error().text());
  // An age of 30 days puts the cutoff 720 hours before now. Days are counted as 24 hours back from
  // this moment, not from midnight, and 0 puts the cutoff at the present.
  auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(24) * *days;
  auto purged = (*store)->purge_before(utc_time_text(cutoff));
  if (!purged) return failure(purged.error().text());
  std::cout << "purged " << purged->reports << " reports and " << purged->hit_rows << " tracking rows\n";
  return 0;
}

int migrate(const std::vector<std::string>& arguments) {
  auto flags = read_flags(arguments, {"--database"}, {});
  if (!flags.problem.empty()) return usage_error(flags.problem);
  // The database is opened directly and not through open_store, which would either refuse an old
  // schema or migrate it without handing back the number of migrations printed here.
  auto connection = open_database(flags.value("--database", default_database));
  if (!connection) return failure(connection.error().text());
  ReportStore store(std::move(*connection));
  auto applied = store.migrate();
  if (!applied) return failure(applied.error().text());
  std::cout << "applied " << *applied << " migrations; schema version " << latest_schema_version() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) return usage_error("a command is needed");
  // Help is recognised just as the first argument; after a command, "--help" is an unknown flag
  // like any other.
  if (arguments.front() == "--help" || arguments.front() == "-h") {
    std::cout << usage();
    return 0;
  }
  std::signal(SIGPIPE, SIG_IGN);  // a client gone mid-answer is that connection's end, not ours
  auto command = arguments.front();
  // The command word is taken off, as read_flags would otherwise count it among the words, and
  // show insists on exactly one.
  arguments.erase(arguments.begin());
  if (command == "serve") return serve(arguments);
  if (command == "failures") return failures(arguments);
  if (command == "show") return show(arguments);
  if (command == "funnel") return funnel(arguments);
  if (command == "purge") return purge(arguments);
  if (command == "migrate") return migrate(arguments);
  return usage_error("unknown command " + command);
}
