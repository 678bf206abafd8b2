#pragma once
// A call of one of the page's commands and the way its answer goes back: what a window
// shell hands the command table and gets back from it.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "util/error.hpp"

namespace loftwise::bridge {

struct CommandCall {
  std::string name;
  nlohmann::json arguments;    // an object; anything else counts as an empty one
  std::string calling_window;  // the label of the window whose page called
};

using CommandReply = std::function<void(Result<nlohmann::json>)>;

}  // namespace loftwise::bridge
