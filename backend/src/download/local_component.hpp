#pragma once
// One obtained component: what a download gives and what the record of installed
// components keeps.
#include <cstdint>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace loftwise::download {

struct LocalComponent {
  std::string role;
  std::string version;
  std::uint64_t size = 0;
  std::string md5;
  // After a download: the verified file, absent when the component could not be obtained.
  // In the record file: where the component is installed.
  std::optional<std::string> path;
  // After a download without a file: why the last attempt failed. Not part of the record.
  std::optional<Error> failure = std::nullopt;
};

}  // namespace loftwise::download
