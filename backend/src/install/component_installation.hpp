#pragma once
// Putting the extra components of a release into the per-user component folder.
#include <filesystem>
#include <span>

#include "install/component_record.hpp"
#include "install/install_observer.hpp"
#include "util/error.hpp"

namespace loftwise::install {

// For each downloaded component in order: tells the observer "Installing" with the share of
// bytes unpacked so far (scaled to 90), unpacks its archive into a staging folder beside
// it in `dir`, and only then removes the component's old folder and moves the unpacked
// entries into `dir` (a failure before that leaves the installed component untouched);
// deletes the archive and, for "node_modules", renames the unpacked
// "node_modules.asar_tmp" to "node_modules.asar". Stops at the first failure; components
// before it stay installed. Every component must carry the path of its archive.
Result<> install_components(std::span<const download::LocalComponent> components, const std::filesystem::path& dir,
                            install::InstallObserver& observer);

}  // namespace loftwise::install
