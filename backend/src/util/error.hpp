#pragma once
// Errors are values: a fallible operation returns Result<T>, whose error carries the text
// that is logged and, for the error that ends an installation, shown on the page.
//
// Besides its text an error has a kind (what sort of failure it is, for code that decides
// what to do about it) and the errors it came from, each with what was being done when it
// happened. The text stays the short one the page shows and the problem report carries; the
// causes are what the command line prints below it, so that no one has to read the log back.
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/address_mask.hpp"

namespace loftwise::util {

enum class ErrorKind {
  other,          // nothing more specific is known
  network,        // no answer came: connection, name lookup, TLS, proxy, time-out before a response, refused redirect
  broken_body,    // an answer came, and its body broke off or timed out
  http_status,    // the server answered with a status the request cannot use
  cancelled,      // the run was stopped
  feed,           // the release feed could not be read or is refused by this build's rules
  signature,      // the feed's signature is missing or wrong, or the downloaded application's code signature is refused
  digest,         // a file's digest is not the one the feed gives
  size,           // a file's size is not the one the feed gives
  disk,           // a file or folder could not be made, written or read, or there is no room
  archive,        // 7z could not unpack an archive
  administrator,  // a command run with administrator rights failed or was refused
  proxy_sign_in,  // a proxy answered 407 and no account it accepts was at hand
  sign_in_page,   // the network answered with its own sign-in page (a hotel's, an airport's) instead of the feed
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::other;
  // What was being done when this error happened ("get http://host/latest-mac.yml",
  // "download installer"), empty when the text says it all.
  std::string context;

  Error() = default;
  // An error text is shown, printed and sent with problem reports: the secrets of the
  // addresses in it are masked once, here, and so are those of the context.
  explicit Error(const std::string& text) : message(util::mask_address_secrets(text)) {}
  Error(ErrorKind error_kind, const std::string& text) : message(util::mask_address_secrets(text)), kind(error_kind) {}
  const std::string& text() const { return message; }

  // A copy that says what was being done.
  Error within(const std::string& what_was_done) const;
  // A copy with `cause` added to the errors this one came from (after those it has).
  Error caused_by(Error cause) const;
  Error caused_by(std::vector<Error> more_causes) const;

  // The errors this one came from, in the order they were added; shared between copies and
  // never changed once made, so that an error stays cheap to copy along a chain of Results.
  const std::vector<Error>& causes() const;

  // This error's kind, or where it is `other`, the kind of its first cause that has one: a
  // wrapper made without a kind of its own takes the one of what it wraps.
  ErrorKind effective_kind() const;

  // The errors at the ends of the chain (those with no cause of their own), in order; the
  // error itself when it has no causes.
  std::vector<Error> root_causes() const;

  // What a person reading about the failure needs beyond its short text: one line for the
  // error itself when it says where it happened, then one for each error of its chain of
  // causes, depth first in the order they were added ("get LOCATION error REASON" for each
  // feed location tried, "download ROLE from URL error REASON" for each component given up).
  // A line is the context, " error " and the text, or the text alone without a context.
  // Empty when the short text is all there is. The secrets of addresses are masked once more:
  // the text is a field that any code may have set since the error was made.
  std::vector<std::string> cause_lines() const;

 private:
  std::shared_ptr<const std::vector<Error>> causes_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(const std::string& text) { return std::unexpected(Error(text)); }
inline std::unexpected<Error> fail(ErrorKind kind, const std::string& text) { return std::unexpected(Error(kind, text)); }
// A higher error whose text is `text` and whose cause is `cause`: the text the page shows
// stays the short one, the lower error travels along beneath it.
inline std::unexpected<Error> fail(ErrorKind kind, const std::string& text, Error cause) {
  return std::unexpected(Error(kind, text).caused_by(std::move(cause)));
}

inline Error Error::within(const std::string& what_was_done) const {
  Error copy = *this;
  copy.context = util::mask_address_secrets(what_was_done);
  return copy;
}

inline Error Error::caused_by(Error cause) const {
  std::vector<Error> one;
  one.push_back(std::move(cause));
  return caused_by(std::move(one));
}

inline Error Error::caused_by(std::vector<Error> more_causes) const {
  Error copy = *this;
  if (more_causes.empty()) return copy;
  std::vector<Error> all = causes_ ? *causes_ : std::vector<Error>{};
  for (auto& cause : more_causes) all.push_back(std::move(cause));
  copy.causes_ = std::make_shared<const std::vector<Error>>(std::move(all));
  return copy;
}

inline const std::vector<Error>& Error::causes() const {
  static const std::vector<Error> none;
  return causes_ ? *causes_ : none;
}

inline ErrorKind Error::effective_kind() const {
  if (kind != ErrorKind::other) return kind;
  for (const auto& cause : causes()) {
    if (auto found = cause.effective_kind(); found != ErrorKind::other) return found;
  }
  return ErrorKind::other;
}

inline std::vector<Error> Error::root_causes() const {
  if (causes().empty()) return {*this};
  std::vector<Error> roots;
  for (const auto& cause : causes()) {
    auto deeper = cause.root_causes();
    roots.insert(roots.end(), std::make_move_iterator(deeper.begin()), std::make_move_iterator(deeper.end()));
  }
  return roots;
}

inline std::vector<std::string> Error::cause_lines() const {
  auto describe = [](const Error& error) {
    return util::mask_address_secrets(error.context.empty() ? error.text() : error.context + " error " + error.text());
  };
  std::vector<std::string> lines;
  if (!context.empty()) lines.push_back(describe(*this));
  auto add_causes = [&](const Error& error, auto& add_deeper) -> void {
    for (const auto& cause : error.causes()) {
      lines.push_back(describe(cause));
      add_deeper(cause, add_deeper);
    }
  };
  add_causes(*this, add_causes);
  return lines;
}

}  // namespace loftwise::util

// Every layer speaks in these, so they are part of the project's own vocabulary: any code in
// loftwise:: names them without the util:: prefix.
namespace loftwise {
using util::Error;
using util::ErrorKind;
using util::fail;
using util::Result;
}  // namespace loftwise
