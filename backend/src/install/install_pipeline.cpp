#include "install/install_pipeline.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "download/component_download.hpp"
#include "install/component_installation.hpp"
#include "install/component_record.hpp"
#include "bridge/events.hpp"
#include "net/http_client.hpp"
#include "feed/feed_retrieval.hpp"
#include "platform/platform.hpp"
#include "install/admin_command.hpp"
#include "util/channel.hpp"
#include "install/dirs.hpp"
#include "install/extraction.hpp"
#include "util/logging.hpp"
#include "util/process.hpp"
#include "util/task.hpp"
#include "util/text.hpp"

namespace loftwise {
namespace {

constexpr std::size_t progress_queue_capacity = 100;
using ProgressSender = util::Sender<download::ProgressUpdate>;
using ProgressReceiver = util::Receiver<download::ProgressUpdate>;

// The progress task reaches the shell only through this gate. A run that ends while
// downloads are still going (one of them failed abnormally) closes it, so that neither a
// stale "Downloading" event after the run's end nor a shell that has gone can be touched.
class EventGate {
 public:
  explicit EventGate(shell::Shell& shell) : shell_(&shell) {}
  void downloading(double progress, std::uint64_t total) {
    std::lock_guard lock(mutex_);
    if (shell_ != nullptr) update_install_state(*shell_, InstallState::Downloading, std::nullopt, progress, total);
  }
  void close() {
    std::lock_guard lock(mutex_);
    shell_ = nullptr;
  }

 private:
  std::mutex mutex_;
  shell::Shell* shell_;
};

// One "Downloading" event per message: the sum of every role's latest count (a new attempt
// starts its role again from 0), capped at the total. A total of 0 gives NaN, sent as null.
void forward_progress(std::shared_ptr<EventGate> gate, ProgressReceiver receiver, std::uint64_t total) {
  std::unordered_map<std::string, std::uint64_t> latest_counts;
  while (auto message = receiver.receive()) {
    latest_counts[message->first] = message->second;
    std::uint64_t sum = 0;
    for (const auto& [role, count] : latest_counts) sum += count;
    double progress = static_cast<double>(std::min(sum, total)) / static_cast<double>(total) * 100.0;
    gate->downloading(progress, total);
  }
}

class ProgressTask {
 public:
  ProgressTask(shell::Shell& shell, ProgressReceiver receiver, std::uint64_t total)
      : gate_(std::make_shared<EventGate>(shell)), thread_(forward_progress, gate_, std::move(receiver), total) {}
  // With every sender gone the task drains the queue and ends, so every event of the run is
  // delivered before the run returns. Otherwise it is cut off from the shell and left to end
  // by itself once the downloads still running have finished.
  ~ProgressTask() {
    if (every_sender_gone_) {
      thread_.join();
    } else {
      gate_->close();
      thread_.detach();
    }
  }
  ProgressTask(const ProgressTask&) = delete;
  ProgressTask& operator=(const ProgressTask&) = delete;
  void senders_are_gone() { every_sender_gone_ = true; }

 private:
  std::shared_ptr<EventGate> gate_;
  std::thread thread_;
  bool every_sender_gone_ = false;
};

// Results of the downloads running at once, kept in list order.
struct DownloadBoard {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<LocalComponent>> results;
  std::size_t finished = 0;
  std::optional<std::string> abnormal_end;
};

// Starts every download as a task of its own and waits for all of them, or until one ends
// abnormally, which ends the wait at once with its failure text (the others run on).
Result<std::vector<LocalComponent>> download_all(const parser::Config& config, const std::string& cache_dir,
                                                 const std::string& alternate_location, const ProgressSender& progress) {
  auto board = std::make_shared<DownloadBoard>();
  const auto& components = config.componments;
  board->results.resize(components.size());
  for (std::size_t index = 0; index < components.size(); ++index) {
    std::thread([board, index, component = components[index], cache_dir, alternate_location, sender = progress]() mutable {
      std::optional<LocalComponent> result;
      std::optional<std::string> failure;
      try {
        result = download_componment(component, cache_dir, alternate_location, sender);
      } catch (...) {
        failure = util::describe_exception(std::current_exception());
      }
      sender.close();  // before reporting, so that a finished board means no sender of ours is left
      std::lock_guard lock(board->mutex);
      if (failure && !board->abnormal_end) board->abnormal_end = failure;
      board->results[index] = std::move(result);
      ++board->finished;
      board->changed.notify_all();
    }).detach();
  }

  std::unique_lock lock(board->mutex);
  board->changed.wait(lock, [&] { return board->abnormal_end || board->finished == components.size(); });
  if (board->abnormal_end) return fail(*board->abnormal_end);
  std::vector<LocalComponent> results;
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
  auto cache = util::make_dir_exist(*appdata / "installer-cache");
  if (!cache) return std::unexpected(cache.error());
  return Folders{*appdata, *components, *cache};
}

// Removes the previous bundle; as administrator when the user's own rights do not suffice.
Result<> remove_old_bundle(const std::filesystem::path& bundle, const InstallOptions& options) {
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(bundle, error))) return {};
  std::filesystem::remove_all(bundle, error);
  if (!error) return {};
  std::vector<std::string> arguments{"-rf", bundle.string()};
  auto removed = options.run_as_administrator ? options.run_as_administrator("rm", std::move(arguments))
                                              : util::execute_command_with_gui_sudo("rm", std::move(arguments));
  if (!removed) return std::unexpected(removed.error());
  return {};
}

// Unpacks the product archive into the applications folder. Unlike a component's, any
// exit code but 0 fails the run: the application is what the user asked for.
Result<> unpack_product(const std::string& archive, const std::filesystem::path& applications) {
  // A missing or unusable 7z ends the run: going on would report an installation that put
  // nothing in place, after the old bundle may already have been removed.
  auto archiver = util::prepare_archiver();
  if (!archiver) return std::unexpected(archiver.error());

  std::vector<std::string> arguments{"x", "-y", archive, "-o" + (applications / "").string()};
  logging::root().info("run installer: {}", argument_list_notation(arguments));
  auto outcome = util::run_process(archiver->string(), arguments);
  if (!outcome) {
    logging::root().info("{}", outcome.error().text());
    logging::root().error("Failed to run installer");
    return fail("exec 7z error");
  }
  logging::root().info("command exit status {}", util::describe_exit_code(outcome->exit_code));
  if (outcome->exit_code && *outcome->exit_code != 0) {
    logging::root().info("7z output: {}", outcome->standard_output);
    logging::root().error("Failed to run installer");
    return fail("exec 7z error, error code " + util::describe_exit_code(outcome->exit_code));
  }
  return {};
}

// Everything after the downloads. Holds the pipeline's own progress sender until it ends.
Result<> install_downloaded(shell::Shell& shell, const AppInfo& info, const InstallOptions& options,
                            const parser::Config& config, const Folders& folders, const std::string& alternate_location,
                            ProgressSender progress, bool& every_download_finished) {
  auto downloaded = download_all(config, folders.cache.string(), alternate_location, progress);
  if (!downloaded) {
    logging::root().error("Failed to download files: {}", downloaded.error().text());
    return std::unexpected(downloaded.error());
  }
  every_download_finished = true;
  logging::root().info("Download finished");
  if (std::ranges::any_of(*downloaded, [](const LocalComponent& result) { return !result.path; })) {
    return fail("Download failed");
  }

  std::vector<LocalComponent> extras;
  std::ranges::copy_if(*downloaded, std::back_inserter(extras),
                       [](const LocalComponent& result) { return result.role != "installer"; });
  if (auto installed = install_components(extras, folders.components, shell); !installed) return installed;
  if (write_components_json(folders.appdata / "componments.json", folders.components, extras)) {
    logging::root().info("write components.json");
  }

  update_install_state(shell, InstallState::Installing, "installer", std::nullopt, std::nullopt);
  auto installer = std::ranges::find(*downloaded, std::string("installer"), &LocalComponent::role);
  if (installer == downloaded->end()) return fail("Failed to run installer");

  auto bundle = installed_bundle_path(info);
  if (!bundle) return std::unexpected(bundle.error());
  if (auto removed = remove_old_bundle(*bundle, options); !removed) return removed;
  if (auto unpacked = unpack_product(*installer->path, bundle->parent_path()); !unpacked) return unpacked;

  logging::root().info("installer completed");
  std::error_code ignored;
  if (std::filesystem::remove(*installer->path, ignored)) logging::root().debug("Removed installer file");
  return {};
}

}  // namespace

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

Result<> run_install(shell::Shell& shell, const AppInfo& info, const InstallOptions& options) {
  update_install_state(shell, InstallState::Parsing, std::nullopt, std::nullopt, std::nullopt);
  const std::string alternate_location = alternate_feed_location(options.config_server, info);

  auto client = create_http_client();
  if (!client) return std::unexpected(client.error());
  auto config = parser::parse_yml(*client, info.feed_url, alternate_location);
  if (!config) {
    logging::root().error("Failed to parse yml: {}", config.error().text());
    return std::unexpected(config.error());
  }
  logging::root().info("get config finish, version: {}", config->version);

  update_install_state(shell, InstallState::Downloading, std::nullopt, 0.0, 0);
  auto folders = make_user_folders(info);
  if (!folders) return std::unexpected(folders.error());

  const std::uint64_t total = calc_totol_download_size(*config);
  logging::root().debug("total download size: {}", total);

  auto [progress_sender, progress_receiver] = util::make_channel<download::ProgressUpdate>(progress_queue_capacity);
  ProgressTask progress_task(shell, std::move(progress_receiver), total);
  bool every_download_finished = false;
  auto result = install_downloaded(shell, info, options, *config, *folders, alternate_location, std::move(progress_sender),
                                   every_download_finished);
  if (every_download_finished) progress_task.senders_are_gone();
  return result;
}

}  // namespace loftwise
