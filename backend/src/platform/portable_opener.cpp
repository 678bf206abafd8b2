/*
 * Keeps one optional program path for the whole process behind a mutex. Readers get a copy, so
 * they can use it after the lock is released.
 */
#include "platform/portable_opener.hpp"

#include <mutex>

#include "platform/platform.hpp"

namespace loftwise::platform {
namespace {

std::mutex opener_choice_mutex;
std::optional<std::filesystem::path> opener_choice;

}  // namespace

std::optional<std::filesystem::path> chosen_opener() {
  std::lock_guard lock(opener_choice_mutex);
  return opener_choice;
}

void use_opener(std::optional<std::filesystem::path> program) {
  std::lock_guard lock(opener_choice_mutex);
  opener_choice = std::move(program);
}

}  // namespace loftwise::platform
