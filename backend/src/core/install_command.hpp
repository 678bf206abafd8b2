#pragma once
// The body of the page's `install` command: one installation at a time, the problem-report
// settings fetched by a task of the run beside the pipeline, the install pipeline, then the
// end of the installation: on success tell the observer (the page, or the terminal) and open
// the application; on failure send the problem report when its address is known (not when
// the run was stopped), then tell the observer. Nothing the run starts outlives it.
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "install/install_observer.hpp"
#include "install/install_pipeline.hpp"
#include "report/problem_report.hpp"
#include "bridge/shell.hpp"
#include "util/error.hpp"

namespace loftwise::core {

// True while an installation is in progress; the page may ask again at any time.
extern std::atomic<bool> RUNNING_INSTALL;

// Where problem reports go, once the report endpoint has said so. One per installation,
// shared with its background request; empty until the address has arrived.
struct ReportAddressHolder {
  std::mutex lock;
  std::string address;
};

using InstallPipeline = std::function<Result<>(install::InstallObserver&, const install::AppInfo&)>;
using ApplicationOpener = std::function<void(const std::filesystem::path&)>;

// What the command depends on; every default is the production one.
struct InstallCommandOptions {
  report::ReportExchangeSettings report_exchange;  // report endpoint origin and time-outs
  install::InstallOptions pipeline;                         // configuration server origin, administrator runner
  InstallPipeline run_pipeline;                    // empty: run_install with `pipeline`
  ApplicationOpener open_application;              // empty: the platform's opener
  std::optional<std::vector<std::string>> arguments;  // for "--feed-url"; empty: this process's
  // Asks the run to stop: its downloads end within about a second (keeping their partial
  // records), no problem report is sent, and the call ends as `cancelled`. Handed to the
  // pipeline in place of `pipeline.stop` when it can be requested.
  std::stop_token stop;
};

// How a call ended; the page never sees this (it learns the outcome from "install_finished"),
// the command-line installer turns it into its exit code. A refused call tells the
// observer nothing.
struct InstallOutcome {
  // cancelled: the run failed after its stop was requested (the page is told as of a failure).
  enum class Ending { already_running, succeeded, failed, cancelled };
  Ending ending = Ending::already_running;
  Error error;  // when failed: its text is what the page was told, its causes what led to it
};

// Named for the page's command; install:: below is the install layer's namespace.
// `request` holds the page's six values; its feed location may be replaced by the override.
// The observer hears the run's stages and progress, then the finish.
InstallOutcome install(install::InstallObserver& observer, install::AppInfo request, const InstallCommandOptions& options = {});
// The page's `install` command: the same, told to every window as the page's events.
InstallOutcome install(bridge::Shell& shell, install::AppInfo request, const InstallCommandOptions& options = {});

}  // namespace loftwise::core
