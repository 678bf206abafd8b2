#include "install/install_pipeline.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "download/component_download.hpp"
#include "feed/feed_retrieval.hpp"
#include "download/cache_file.hpp"
#include "download/download_cache.hpp"
#include "install/component_installation.hpp"
#include "install/component_record.hpp"
#include "install/disk_space.hpp"
#include "install/signature_rules.hpp"
#include "install/staged_replacement.hpp"
#include "install/version_record.hpp"
#include "net/http_client.hpp"
#include "platform/platform.hpp"
#include "install/administrator_command.hpp"
#include "util/channel.hpp"
#include "install/user_folders.hpp"
#include "install/extraction.hpp"
#include "util/logging.hpp"
#include "util/process.hpp"
#include "util/task.hpp"
#include "util/text.hpp"

namespace loftwise::install {
namespace {

constexpr std::size_t progress_queue_capacity = 100;
using ProgressSender = util::Sender<download::ProgressUpdate>;
using ProgressReceiver = util::Receiver<download::ProgressUpdate>;

// The progress task reaches the observer only through this gate. A run whose downloads are
// being cancelled (one of them failed abnormally) closes it: the failure is known, and what
// the cancelled downloads still count must not move the page's bar.
class EventGate {
 public:
  explicit EventGate(install::InstallObserver& observer) : observer_(&observer) {}
  void downloading(const install::DownloadProgress& progress) {
    std::lock_guard lock(mutex_);
    if (observer_ != nullptr) observer_->download_progressed(progress);
  }
  void close() {
    std::lock_guard lock(mutex_);
    observer_ = nullptr;
  }

 private:
  std::mutex mutex_;
  install::InstallObserver* observer_;
};

// One download progress report per message: the sum of every role's latest count (a new attempt
// starts its role again from 0), capped at the total. A total of 0 gives NaN: nothing to measure.
void forward_progress(const std::shared_ptr<EventGate>& gate, ProgressReceiver receiver, std::uint64_t total) {
  std::unordered_map<std::string, std::uint64_t> latest_counts;
  // Per role, what was on disk before this run: the first message of a role tells. A later
  // attempt that resumes from this run's own bytes does not add to it.
  std::unordered_map<std::string, std::uint64_t> there_before_run;
  std::uint64_t resumed = 0;
  while (auto message = receiver.receive()) {
    latest_counts[message->tag] = message->bytes;
    if (there_before_run.emplace(message->tag, message->already_there).second) resumed += message->already_there;
    std::uint64_t sum = 0;
    for (const auto& [role, count] : latest_counts) sum += count;
    double progress = static_cast<double>(std::min(sum, total)) / static_cast<double>(total) * 100.0;
    gate->downloading({progress, total, resumed});
  }
}

// The progress task and the pipeline's own sender. The run drains it once every download has
// ended, and always before it goes on: then no download progress can follow the first
// "Installing" stage, nor the run's end.
class ProgressTask {
 public:
  ProgressTask(install::InstallObserver& observer, std::uint64_t total) : gate_(std::make_shared<EventGate>(observer)) {
    auto [sender, receiver] = util::make_channel<download::ProgressUpdate>(progress_queue_capacity);
    sender_ = std::move(sender);
    thread_ = std::jthread(forward_progress, gate_, std::move(receiver), total);
  }
  ~ProgressTask() { drain(); }
  ProgressTask(const ProgressTask&) = delete;
  ProgressTask& operator=(const ProgressTask&) = delete;

  const ProgressSender& sender() const { return sender_; }
  void stop_events() { gate_->close(); }
  // Gives up the pipeline's sender and waits until the task has forwarded every message
  // and ended. Only once every download has ended, whose senders would keep it waiting.
  void drain() {
    sender_.close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<EventGate> gate_;
  ProgressSender sender_;
  // Ends once every sender has gone: the pipeline's (drain) and the download tasks' (which
  // the run's stop ends); the run joins it before it goes on or returns.
  std::jthread thread_;
};

// Results of the downloads running at once, kept in list order.
struct DownloadBoard {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<download::LocalComponent>> results;
  std::size_t finished = 0;
  std::optional<std::string> abnormal_end;
};

// Starts every download as a task of its own and waits for all of them. When one ends
// abnormally the others are cancelled and waited for, and the wait ends with its failure
// text: nothing the run started may go on writing into the cache after it has returned,
// where a Retry would meet it in the same files.
Result<std::vector<download::LocalComponent>> download_all(const parser::Config& config, const std::string& cache_dir,
                                                           const std::string& alternate_location,
                                                           const parser::FeedRules& feed_rules, ProgressTask& progress,
                                                           const std::shared_ptr<net::ConnectionPool>& pool,
                                                           const std::stop_token& run_stop) {
  auto board = std::make_shared<DownloadBoard>();
  std::stop_source cancellation;
  // The run's stop cancels the downloads as an abnormal end would; they are waited for all
  // the same, and what they wrote stays on disk with its record for the next run.
  std::stop_callback run_stopped(run_stop, [&cancellation] { cancellation.request_stop(); });
  const auto& components = config.componments;
  board->results.resize(components.size());
  std::vector<std::jthread> tasks;
  // Should starting a task fail halfway, the ones already started are cancelled and waited
  // for on the way out, as after an abnormal end.
  struct CancelAndJoinOnLeaving {
    std::stop_source& cancellation;
    std::vector<std::jthread>& tasks;
    ~CancelAndJoinOnLeaving() {
      if (std::ranges::any_of(tasks, [](const std::jthread& task) { return task.joinable(); })) cancellation.request_stop();
      for (auto& task : tasks) {
        if (task.joinable()) task.join();
      }
    }
  } leaving{cancellation, tasks};
  tasks.reserve(components.size());
  for (std::size_t index = 0; index < components.size(); ++index) {
    tasks.emplace_back([board, index, component = components[index], cache_dir, alternate_location, feed_rules,
                        sender = progress.sender(), stop = cancellation.get_token(), pool]() mutable {
      std::optional<download::LocalComponent> result;
      std::optional<std::string> failure;
      try {
        result = download::download_componment(component, cache_dir, alternate_location, sender, stop, feed_rules, pool);
      } catch (...) {
        failure = util::describe_exception(std::current_exception());
      }
      sender.close();
      std::lock_guard lock(board->mutex);
      if (failure && !board->abnormal_end) board->abnormal_end = failure;
      board->results[index] = std::move(result);
      ++board->finished;
      board->changed.notify_all();
    });
  }

  {
    std::unique_lock lock(board->mutex);
    board->changed.wait(lock, [&] { return board->abnormal_end || board->finished == components.size(); });
    if (board->abnormal_end) {
      progress.stop_events();
      cancellation.request_stop();
    }
  }
  for (auto& task : tasks) task.join();
  if (board->abnormal_end) return fail(*board->abnormal_end);
  std::vector<download::LocalComponent> results;
  results.reserve(components.size());
  for (auto& result : board->results) results.push_back(std::move(*result));
  return results;
}

std::string argument_list_notation(const std::vector<std::string>& arguments) {
  std::string text = "[";
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    if (index > 0) text += ", ";
    text += util::quoted(arguments[index]);
  }
  return text + "]";
}

// How a run ends once its stop was requested, whatever the step it was in.
std::unexpected<Error> cancelled() {
  logging::root().info("the installation was stopped");
  return fail(ErrorKind::cancelled, std::string(installation_cancelled_text));
}

struct Folders {
  std::filesystem::path appdata;
  std::filesystem::path components;
  std::filesystem::path cache;
};

Result<Folders> make_user_folders(const AppInfo& info) {
  if (!util::is_single_folder_name(info.name)) return fail("invalid application name: " + util::quoted(info.name));
  if (!util::is_single_folder_name(info.app_id)) return fail("invalid application id: " + util::quoted(info.app_id));
  auto appdata_location = util::get_appdata_dir(info.name);
  if (!appdata_location) return std::unexpected(appdata_location.error());
  auto appdata = util::make_dir_exist(*appdata_location);
  if (!appdata) return std::unexpected(appdata.error());
  auto components = util::make_dir_exist(*appdata / info.app_id);
  if (!components) return std::unexpected(components.error());
  auto cache = download::make_cache_folder(*appdata / "installer-cache");
  if (!cache) return std::unexpected(cache.error());
  return Folders{*appdata, *components, *cache};
}

// What the run will write, by folder: every archive into the cache, then the extra
// components unpacked into the component folder and the product into the applications
// folder. A size the feed does not give is 0.
std::vector<SpaceNeed> space_needs(const parser::Config& config, const Folders& folders, const std::filesystem::path& bundle) {
  std::uint64_t downloads = 0, extras = 0, product = 0;
  auto add = [](std::uint64_t& sum, std::uint64_t size) { sum = sum > UINT64_MAX - size ? UINT64_MAX : sum + size; };
  for (const auto& component : config.componments) {
    add(downloads, component.size);
    add(component.role == "installer" ? product : extras, component.size);
  }
  return {{folders.cache, downloads}, {folders.components, extras}, {bundle.parent_path(), product}};
}

Result<> run_as_administrator(const InstallOptions& options, const std::string& command, std::vector<std::string> arguments) {
  auto outcome = options.run_as_administrator ? options.run_as_administrator(command, std::move(arguments))
                                              : util::execute_command_with_gui_sudo(command, arguments);
  if (!outcome) return std::unexpected(outcome.error());
  return {};
}

// Unpacks the product archive into a staging folder beside the bundle. Unlike a component's,
// any exit code but 0 fails the run: the application is what the user asked for.
Result<> unpack_product(const std::string& archive, const std::filesystem::path& staging, const std::stop_token& stop) {
  // A missing or unusable 7z ends the run: going on would report an installation that put
  // nothing in place.
  auto archiver = util::prepare_archiver();
  if (!archiver) return std::unexpected(archiver.error());

  std::vector<std::string> arguments{"x", "-y", archive, "-o" + (staging / "").string()};
  logging::root().info("run installer: {}", argument_list_notation(arguments));
  // A stop kills the archiver: the staging folder it was filling goes with the run, and the
  // installed application is untouched until the swap.
  auto outcome = util::run_process(archiver->string(), arguments, {.stop = stop});
  if (stop.stop_requested()) return cancelled();
  if (!outcome) {
    logging::root().info("{}", outcome.error().text());
    logging::root().error("Failed to run installer");
    return fail(ErrorKind::archive, "exec 7z error", outcome.error().within("start " + archiver->string()));
  }
  logging::root().info("command exit status {}", util::describe_exit_code(outcome->exit_code));
  // An archiver ended by a signal has no exit code: it stopped wherever it was.
  if (!outcome->exit_code || *outcome->exit_code != 0) {
    logging::root().info("7z output: {}", outcome->standard_output);
    logging::root().error("Failed to run installer");
    return fail(ErrorKind::archive, "exec 7z error, error code " + util::describe_exit_code(outcome->exit_code));
  }
  return {};
}

// The administrator commands of one product swap. The user is asked at most twice in a run
// (macOS keeps the authorisation for a few minutes, so usually once): a third command would
// only be the removal of an old copy, which then waits, set aside, for the next run.
class AdministratorSteps {
 public:
  explicit AdministratorSteps(const InstallOptions& options) : options_(options) {}
  bool may_ask() const { return asked_ < largest_number_of_prompts; }
  Result<> run(std::string_view program, std::vector<std::string> arguments) {
    ++asked_;
    return run_as_administrator(options_, std::string(program), std::move(arguments));
  }

 private:
  static constexpr int largest_number_of_prompts = 2;
  const InstallOptions& options_;
  int asked_ = 0;
};

bool entry_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

// Removes the old copy set aside, as the user or else as administrator while a prompt is
// left. What stays is logged; the next run removes it before it sets anything aside.
Result<> remove_set_aside(const std::filesystem::path& aside, AdministratorSteps& administrator) {
  std::error_code error;
  std::filesystem::remove_all(aside, error);
  if (!error && !entry_exists(aside)) return {};
  if (!administrator.may_ask()) return fail(ErrorKind::administrator, "no more administrator prompts in this run");
  return administrator.run(platform::remove_program, {"-rf", aside.string()});
}

// The product unpacked beside the bundle and checked, before anything installed is touched:
// an archive that does not hold the application (another product's, a broken one) fails
// here, and the installed components, their record and the application stay as they were.
struct StagedProduct {
  StagingFolder staging;
  std::filesystem::path bundle;  // inside the staging folder
};

Result<StagedProduct> stage_product(const std::string& archive, const std::filesystem::path& bundle,
                                    const std::stop_token& stop) {
  std::error_code error;
  std::filesystem::create_directories(bundle.parent_path(), error);
  if (error) return fail(ErrorKind::disk, error.message());
  auto staging = StagingFolder::create(bundle);
  if (!staging) return std::unexpected(staging.error());
  if (auto unpacked = unpack_product(archive, staging->path(), stop); !unpacked) return std::unexpected(unpacked.error());

  auto staged_bundle = staging->path() / bundle.filename();
  if (!std::filesystem::exists(std::filesystem::symlink_status(staged_bundle, error))) {
    logging::root().error("Failed to run installer");
    return fail(ErrorKind::archive, "the product archive holds no " + bundle.filename().string());
  }
  // Only the bundle is installed. Anything else at the archive's top level would land in the
  // applications folder and be merged into whatever has its name there, another
  // application included; it is left out, and said so.
  for (std::filesystem::directory_iterator entry(staging->path(), error), end; !error && entry != end; entry.increment(error)) {
    if (entry->path() == staged_bundle) continue;
    logging::root().warn("left out of the installation: {} (only {} is installed)",
                         util::quoted(entry->path().filename().string()), util::quoted(bundle.filename().string()));
  }
  if (error) return fail(ErrorKind::disk, error.message());
  return StagedProduct{std::move(*staging), std::move(staged_bundle)};
}

// The staged application's code signature, checked before anything installed is touched:
// the archive came through our own download, so no quarantine flag makes Gatekeeper look at
// it, and this is the only check of the bundle itself. A refusal ends the run before the
// components, their record or the application are replaced, and before any administrator
// prompt.
Result<> check_staged_signature(const StagedProduct& staged, const std::filesystem::path& bundle, const InstallOptions& options) {
  platform::SignatureRequirements requirements{options.product_identifier, options.mac_team, std::nullopt};
  if (entry_exists(bundle)) requirements.installed = bundle;
  auto findings = options.check_code_signature ? options.check_code_signature(staged.bundle, requirements)
                                               : platform::check_code_signature(staged.bundle, requirements);
  auto decision = decide_signature(findings, !requirements.team.empty());
  switch (decision.verdict) {
    case SignatureVerdict::accepted:
      logging::root().info("code signature of {} accepted", util::quoted(bundle.filename().string()));
      return {};
    case SignatureVerdict::unchecked: logging::root().info("code signatures are not checked on this system"); return {};
    case SignatureVerdict::tolerated:
      logging::root().warn("{} is installed without a checked signature: {}", util::quoted(bundle.filename().string()),
                           decision.reason);
      return {};
    case SignatureVerdict::refused: break;
  }
  logging::root().error("code signature of {} refused: {}", util::quoted(bundle.filename().string()), decision.reason);
  return fail(ErrorKind::signature, std::string(not_signed_by_maker_message),
              Error(ErrorKind::signature, decision.reason).within("check the code signature of " + bundle.filename().string()));
}

// Puts the staged product in place: the old bundle is moved aside (as administrator when our
// own rights cannot move it), the new one moved in, and the old one removed. Nothing of the
// old bundle is deleted before the new one is in place, and a failure on the way puts the
// old one back.
Result<> swap_product(const StagedProduct& staged, const std::filesystem::path& bundle, const InstallOptions& options) {
  std::error_code error;
  const auto& staged_bundle = staged.bundle;
  AdministratorSteps administrator(options);
  auto aside = set_aside_path_for(bundle);
  // A copy left aside by an earlier run (one that ended abruptly, or whose user declined the
  // final removal) goes first: the old bundle needs its place.
  if (entry_exists(aside)) {
    if (auto removed = remove_set_aside(aside, administrator); !removed) {
      logging::root().error("cannot remove the previous bundle {}: {}", util::quoted(aside.string()), removed.error().text());
      return removed;
    }
  }
  bool old_set_aside = false;
  if (entry_exists(bundle)) {
    std::filesystem::rename(bundle, aside, error);
    if (error) {
      if (!administrator.may_ask()) return fail(ErrorKind::disk, error.message());
      if (auto moved = administrator.run(platform::move_program, {bundle.string(), aside.string()}); !moved) {
        // A move is one rename: declined or failed, the old bundle is still where it was.
        return moved;
      }
    }
    old_set_aside = true;
  }
  std::filesystem::rename(staged_bundle, bundle, error);
  if (error) {
    std::string text = error.message();
    if (old_set_aside) {
      std::error_code back;
      std::filesystem::rename(aside, bundle, back);
      // Putting the user's application back is worth a prompt beyond the usual two.
      if (back && !administrator.run(platform::move_program, {aside.string(), bundle.string()})) {
        logging::root().error("cannot put the previous bundle back from {}", util::quoted(aside.string()));
      }
    }
    return fail(ErrorKind::disk, text);
  }
  if (old_set_aside) {
    if (auto removed = remove_set_aside(aside, administrator); !removed) {
      // The new application is in place; what is left of the old one is hidden beside it.
      logging::root().error("cannot remove the previous bundle {}: {}", util::quoted(aside.string()), removed.error().text());
    }
  }
  return {};
}

// Everything after the downloads.
Result<> install_downloaded(install::InstallObserver& observer, const InstallOptions& options, const parser::Config& config,
                            const Folders& folders, const std::filesystem::path& bundle, const std::string& alternate_location,
                            const parser::FeedRules& feed_rules, ProgressTask& progress,
                            const std::shared_ptr<net::ConnectionPool>& pool) {
  auto downloaded = download_all(config, folders.cache.string(), alternate_location, feed_rules, progress, pool, options.stop);
  progress.drain();
  // Downloads cut short by the stop are no failure of theirs: the run ends here, before it
  // unpacks anything, and their records let the next run resume.
  if (options.stop.stop_requested()) return cancelled();
  if (!downloaded) {
    logging::root().error("Failed to download files: {}", downloaded.error().text());
    return std::unexpected(downloaded.error());
  }
  logging::root().info("Download finished");
  std::vector<Error> not_obtained;
  for (const auto& result : *downloaded) {
    if (!result.path) not_obtained.push_back(result.failure.value_or(Error("not obtained")));
  }
  if (!not_obtained.empty()) return std::unexpected(Error("Download failed").caused_by(std::move(not_obtained)));

  auto installer = std::ranges::find(*downloaded, std::string("installer"), &download::LocalComponent::role);
  if (installer == downloaded->end()) return fail("Failed to run installer");
  // Every archive is checked before anything installed is replaced: the digests were, as
  // each download ended; the product archive must hold the application.
  auto staged = stage_product(*installer->path, bundle, options.stop);
  if (!staged) return std::unexpected(staged.error());
  if (auto signed_by_maker = check_staged_signature(*staged, bundle, options); !signed_by_maker) return signed_by_maker;

  std::vector<download::LocalComponent> extras;
  std::ranges::copy_if(*downloaded, std::back_inserter(extras),
                       [](const download::LocalComponent& result) { return result.role != "installer"; });
  if (auto installed = install_components(extras, folders.components, observer); !installed) return installed;
  if (write_components_json(folders.appdata / "componments.json", folders.components, extras)) {
    logging::root().info("write components.json");
  }

  observer.stage_changed({install::InstallState::Installing, "installer", std::nullopt});
  if (options.stop.stop_requested()) return cancelled();
  if (auto placed = swap_product(*staged, bundle, options); !placed) return placed;

  logging::root().info("installer completed");
  if (auto recorded = record_installed_version(folders.appdata / version_record_file_name, config.version); !recorded) {
    logging::root().warn("cannot record the installed version {}: {}", config.version, recorded.error().text());
  }
  std::error_code ignored;
  if (std::filesystem::remove(*installer->path, ignored)) logging::root().debug("Removed installer file");
  return {};
}

// What this user already has of the product, so that a keyed build refuses a feed that would
// take it back. An application whose version cannot be read counts as none; a record of the
// highest version that is there but cannot be read is kept as such, since only a missing
// record means that nothing was installed.
parser::InstalledVersions installed_versions(const AppInfo& info) {
  parser::InstalledVersions installed;
  if (auto bundle = installed_bundle_path(info)) installed.application = platform::application_version(*bundle);
  if (util::is_single_folder_name(info.name)) {
    if (auto appdata = util::get_appdata_dir(info.name)) {
      auto record = *appdata / version_record_file_name;
      auto recorded = read_recorded_version(record);
      if (recorded) {
        installed.highest = *recorded;
      } else {
        logging::root().warn("cannot read the record of installed versions {}: {}", util::quoted(record.string()),
                             recorded.error().text());
        installed.unreadable_record = recorded.error().text();
      }
    }
  }
  return installed;
}

}  // namespace

Result<> check_system_version(const parser::Config& config, const std::optional<std::string>& system) {
  if (!config.minimumSystemVersion) return {};
  const std::string& minimum = *config.minimumSystemVersion;
  if (!system) {
    logging::root().info("the release needs system version {} or later; not compared on this system", minimum);
    return {};
  }
  auto older = platform::system_is_older(*system, minimum);
  if (!older) {
    logging::root().warn("cannot compare the system version {} with {}, the release's minimum", *system, minimum);
    return {};
  }
  if (*older) {
    logging::root().error("this Mac runs macOS {}; release {} needs macOS {} or later", *system, config.version, minimum);
    return fail(std::string(system_too_old_message));
  }
  return {};
}

std::string alternate_feed_location(const std::string& config_server, const AppInfo& info) {
  return config_server + "/config/mac/" + info.business + "/" + info.product + "/" + info.brand + "/latest-mac.yml";
}

Result<std::filesystem::path> installed_bundle_path(const AppInfo& info) {
  if (!util::is_single_folder_name(info.name)) return fail("invalid application name: " + util::quoted(info.name));
  auto applications = platform::applications_dir();
  if (!applications) return fail("Could not find applications directory");
  return *applications / (info.name + ".app");
}

std::uint64_t calc_totol_download_size(const parser::Config& config) {
  std::uint64_t total = 0;
  for (const auto& component : config.componments) total += component.size;  // unsigned: wraps
  return total;
}

Result<> run_install(install::InstallObserver& observer, const AppInfo& info, const InstallOptions& options) {
  observer.stage_changed({install::InstallState::Parsing, std::nullopt, std::nullopt});
  const std::string alternate_location = alternate_feed_location(options.config_server, info);
  // Nor do the downloads of an https feed take a fresh digest from a plain http one.
  const std::string digest_alternate =
      parser::falls_back_to_plain_http(info.feed_url, alternate_location) ? "" : alternate_location;

  // One pool for the whole run: the feed's connection, still open, carries the first
  // download, and the other downloads resume its TLS session.
  auto pool = net::make_connection_pool();
  if (!pool) return std::unexpected(pool.error());
  auto client = net::create_http_client(std::nullopt, *pool);
  if (!client) return std::unexpected(client.error());
  *client = client->cancelled_by(options.stop);
  // The product archive and a component or two usually lie on the feed's own server: a
  // second connection there, opened while the feed is on its way, lets two downloads start
  // on warm connections instead of one waiting for a handshake. It is the run's to end: the
  // thread is stopped and joined when the run returns, or stopped with the run.
  std::jthread spare([run_client = *client, location = info.feed_url, run_stop = options.stop](std::stop_token stop) {
    util::LinkedStop either(run_stop, std::move(stop));
    run_client.cancelled_by(either.token()).open_spare_connection(location);
  });
  auto feed_rules = parser::FeedRules::of_this_installer();
  feed_rules.installed = installed_versions(info);
  auto config = parser::parse_yml(*client, info.feed_url, alternate_location, feed_rules);
  if (options.stop.stop_requested()) return cancelled();
  if (!config) {
    logging::root().error("Failed to parse yml: {}", config.error().text());
    return std::unexpected(config.error());
  }
  logging::root().info("get config finish, version: {}", config->version);
  // A release that needs a newer macOS than this Mac's fails before anything is fetched.
  if (auto system = check_system_version(*config, platform::comparable_system_version()); !system) return system;
  // A fresh digest for a download comes only from a feed of this same release.
  feed_rules.release_version = config->version;

  observer.stage_changed({install::InstallState::Downloading, std::nullopt, install::StageProgress{0.0, 0}});
  auto folders = make_user_folders(info);
  if (!folders) return std::unexpected(folders.error());
  // What an earlier run left is reused or resumed; what this feed cannot use goes.
  download::tidy_download_cache(folders->cache, config->componments);

  const std::uint64_t total = calc_totol_download_size(*config);
  logging::root().debug("total download size: {}", total);

  auto bundle = installed_bundle_path(info);
  if (!bundle) return std::unexpected(bundle.error());
  // The install command logs the text and shows it; nothing has been fetched yet.
  if (auto room = check_disk_space(space_needs(*config, *folders, *bundle)); !room) return room;

  ProgressTask progress(observer, total);
  auto result = install_downloaded(observer, options, *config, *folders, *bundle, digest_alternate, feed_rules, progress, *pool);
  // A proxy that let the feed through may still ask for a sign-in on the way to a download
  // server: that, not "Download failed", is what the user can act on.
  if (!result && result.error().kind != ErrorKind::proxy_sign_in) {
    auto roots = result.error().root_causes();
    if (std::any_of(roots.begin(), roots.end(), [](const Error& root) { return root.kind == ErrorKind::proxy_sign_in; })) {
      return std::unexpected(Error(ErrorKind::proxy_sign_in, std::string(net::proxy_sign_in_message)).caused_by(result.error()));
    }
  }
  return result;
}

}  // namespace loftwise::install
