#include "core/install_command.hpp"

#include <memory>
#include <stop_token>
#include <thread>

#include "util/build_settings.hpp"
#include "core/page_events.hpp"
#include "feed/feed_location.hpp"
#include "core/process_arguments.hpp"
#include "platform/platform.hpp"
#include "util/logging.hpp"
#include "util/task.hpp"

namespace loftwise::core {

std::atomic<bool> RUNNING_INSTALL{false};

namespace {

// Runs beside the installation, as the run's own task: the installation never waits for its
// answer, and once the run has ended (or is stopped) its request is cancelled and the run
// waits the moment that takes.
void fetch_report_address(const std::shared_ptr<ReportAddressHolder>& holder, const std::string& app_id,
                          const std::string& installer_version, const report::ReportExchangeSettings& exchange,
                          std::stop_token stop) {
  auto address = report::get_bug_report_config(app_id, installer_version, exchange, std::move(stop));
  if (!address) return;
  logging::root().info("get report url: {}", *address);
  // Waits while a failed installation holds the lock for its upload: that upload went
  // without this address, and the value stored now is simply dropped with the holder.
  std::lock_guard lock(holder->lock);
  holder->address = *address;
  logging::root().info("success get bug report config");
}

// Clears the running flag however the installation ends, an escaping exception included,
// so that the page's retry is never refused for good.
// Releases once only: by the time this installation returns (after the opener, say) a new
// one may already have set the flag, and that one's flag is not ours to clear.
class RunningFlagRelease {
 public:
  ~RunningFlagRelease() { release(); }
  void release() {
    if (released_) return;
    released_ = true;
    RUNNING_INSTALL.store(false);
  }

 private:
  bool released_ = false;
};

Result<> run_pipeline_guarded(const InstallPipeline& pipeline, install::InstallObserver& observer,
                              const install::AppInfo& app_info) {
  try {
    return pipeline(observer, app_info);
  } catch (...) {
    return std::unexpected(Error(util::describe_exception(std::current_exception())));
  }
}

// The system and processor, for the vendor's reports: which machines a failure meets. "machine:
// macOS 14.2.1, arm64" (the version where the system compares one with a release's needs).
void log_machine() {
  auto machine = platform::this_machine();
  auto version = platform::comparable_system_version();
  logging::root().info("machine: {}{}{}, {}", machine.system == platform::OperatingSystem::Mac ? "macOS" : "Linux",
                       version ? " " : "", version.value_or(""), platform::architecture_name(machine.architecture));
}

// The errors the failure came from, one "cause: " line each (Error::cause_lines), so that the
// log sent with a problem report says why and not only what: the short text alone ("get yml
// info failure") is the same for a missing feed and a dead network.
void log_causes(const Error& failure) {
  for (const auto& line : failure.cause_lines()) logging::root().error("cause: {}", line);
}

}  // namespace

InstallOutcome install(install::InstallObserver& observer, install::AppInfo request, const InstallCommandOptions& options) {
  // One atomic test-and-set: of two requests arriving together exactly one goes on.
  if (RUNNING_INSTALL.exchange(true)) return {};
  RunningFlagRelease running;

  std::string installer_version(settings::installer_version);
  auto holder = std::make_shared<ReportAddressHolder>();
  // Stopped by the run's stop, and by the run itself once its outcome is known; joined when
  // this returns (the thread's destructor), so nothing of the run outlives it.
  std::jthread address_task([holder, app_id = request.app_id, installer_version, exchange = options.report_exchange,
                             run_stop = options.stop](std::stop_token own_stop) {
    util::LinkedStop either(run_stop, std::move(own_stop));
    fetch_report_address(holder, app_id, installer_version, exchange, either.token());
  });

  install::AppInfo app_info = std::move(request);
  auto arguments = options.arguments ? *options.arguments : process_arguments();
  if (auto overridden = parser::get_feed_url_from_env(arguments)) app_info.feed_url = *overridden;
  logging::root().info("install {}/{}/{}, name: {}, {}, feed {}", app_info.business, app_info.product, app_info.brand,
                       app_info.name, app_info.app_id, app_info.feed_url);
  log_machine();

  install::InstallOptions pipeline_options = options.pipeline;
  if (options.stop.stop_possible()) pipeline_options.stop = options.stop;
  InstallPipeline pipeline = options.run_pipeline;
  if (!pipeline) {
    pipeline = [&pipeline_options](install::InstallObserver& target, const install::AppInfo& info) {
      return install::run_install(target, info, pipeline_options);
    };
  }
  auto outcome = run_pipeline_guarded(pipeline, observer, app_info);
  if (outcome) {
    address_task.request_stop();  // no report will be needed
    observer.finished(outcome);
    running.release();
    if (auto application = install::installed_bundle_path(app_info)) {
      if (options.open_application) {
        options.open_application(*application);
      } else {
        (void)platform::open_application(*application);  // best effort: the page quits on its own
      }
    }
    return {InstallOutcome::Ending::succeeded, {}};
  }

  const auto& message = outcome.error().text();
  logging::root().error("failed to install app: {}", message);
  log_causes(outcome.error());
  // A run stopped by its owner (the user quit, or interrupted the command line) has not
  // failed: there is nothing to report, and its partial downloads wait for the next run.
  const bool cancelled = pipeline_options.stop.stop_requested();
  if (!cancelled) {
    // Never wait here: if the background request is storing the address right now, this
    // failure goes without a report rather than keeping the page waiting. The upload itself
    // is not stopped by a quit; it ends within its own time-outs.
    std::unique_lock lock(holder->lock, std::try_to_lock);
    if (lock.owns_lock() && !holder->address.empty()) {
      logging::root().info("report error to {}", holder->address);
      (void)report::report_error_to_server(holder->address, app_info.app_id, app_info.name, installer_version,
                                           options.report_exchange);
    }
  }
  address_task.request_stop();
  observer.finished(outcome);
  running.release();
  return {cancelled ? InstallOutcome::Ending::cancelled : InstallOutcome::Ending::failed, outcome.error()};
}

InstallOutcome install(bridge::Shell& shell, install::AppInfo request, const InstallCommandOptions& options) {
  PageEvents page(shell);
  return install(page, std::move(request), options);
}

}  // namespace loftwise::core
