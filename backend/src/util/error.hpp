#pragma once
// Errors are values: a fallible operation returns Result<T>, whose error carries the text
// that is logged and, for the error that ends an installation, shown on the page.
#include <expected>
#include <string>
#include <utility>

#include "util/address_mask.hpp"

namespace loftwise {

struct Error {
  std::string message;

  Error() = default;
  // An error text is shown, printed and sent with problem reports: the secrets of the
  // addresses in it are masked once, here.
  explicit Error(std::string text) : message(util::mask_address_secrets(text)) {}
  const std::string& text() const { return message; }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }

}  // namespace loftwise
