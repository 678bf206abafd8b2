#include "feed/feed_retrieval.hpp"

#include "feed/feed_signature.hpp"
#include "feed/product_choice.hpp"
#include "net/charset.hpp"
#include "util/logging.hpp"
#include "net/url.hpp"
#include "util/task.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace loftwise::parser {

namespace {

// Where get_url_response's Info lines go: the log at once, or held for the caller to write
// later (a signature fetched beside its feed logs only where, fetched after it, it did).
using HeldLines = std::vector<std::string>;

template <class... Arguments>
void retrieval_info(HeldLines* held, fmt::format_string<Arguments...> format, Arguments&&... arguments) {
  if (held != nullptr) {
    held->push_back(fmt::format(format, std::forward<Arguments>(arguments)...));
  } else {
    logging::parser().info(format, std::forward<Arguments>(arguments)...);
  }
}

std::string request_context(std::string_view location) { return "get " + std::string(location); }

// A feed given up for what it says or how it is signed, in the words of its log line.
Error refused(std::string_view location, const Error& reason) {
  Error refusal(reason.kind, "feed " + std::string(location) + " refused: " + reason.text());
  return refusal.caused_by(reason.causes());
}

Result<FeedResponse> get_url_response(const net::HttpClient& client, std::string_view location, HeldLines* held) {
  constexpr int attempts = 2;
  Error last_failure;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    std::string body;
    bool too_large = false;
    std::optional<net::HttpResponseHead> head;
    auto transfer = client.get(
        location, {},
        [&head](const net::HttpResponseHead& arrived) {
          head = arrived;
          return true;
        },
        [&body, &too_large](std::span<const char> piece) {
          // The feed is read into memory: a server that never stops sending must not take it all.
          if (piece.size() > largest_feed_bytes - body.size()) {
            too_large = true;
            return false;
          }
          body.append(piece.data(), piece.size());
          return true;
        });
    if (head) {
      if (too_large) {
        return FeedResponse{std::move(*head),
                            fail(ErrorKind::feed, "the feed at " + std::string(location) + " is larger than 16 MiB")};
      }
      // Whatever the status: an error page is read as a feed and fails there. The status is
      // logged, as it is what a user needs to know when that happens.
      if (head->status < 200 || head->status > 299) {
        retrieval_info(held, "get {} error HTTP status {}", location, head->status);
      }
      if (!transfer) return FeedResponse{std::move(*head), std::unexpected(transfer.error().within(request_context(location)))};
      return FeedResponse{std::move(*head), std::move(body)};
    }
    last_failure = transfer ? Error(ErrorKind::network, "no response") : transfer.error();
    retrieval_info(held, "{} / {}, get {} error {}", attempt, attempts, location, last_failure.message);
  }
  return std::unexpected(last_failure.within(request_context(location)));
}

}  // namespace

Result<FeedResponse> get_url_response(const net::HttpClient& client, std::string_view location) {
  return get_url_response(client, location, nullptr);
}

Result<std::string> convert_to_absolute_url(std::string_view base, std::string_view location) {
  std::string absolute;
  // Only a location that really is an absolute URL passes untouched: a relative file name
  // that merely begins with "http" ("httpd.zip") belongs in the feed's folder like any other.
  if (location.size() >= 4 && location.starts_with("http") && net::parse_url(location).has_value()) {
    absolute = std::string(location);
  } else {
    std::string_view reference = location;
    if (reference.starts_with('/')) reference.remove_prefix(1);
    auto resolved = net::resolve_url(base, reference);
    if (!resolved) {
      return fail("cannot resolve the location " + std::string(location) + " against " + std::string(base) + ": " +
                  resolved.error().message);
    }
    absolute = std::move(*resolved);
  }
  // A feed names downloads, nothing else: "file:", "javascript:" or an "httpx:" address that
  // a feed writes out (or a base that is not http) would otherwise reach the client as a
  // location to fetch from.
  auto parsed = net::parse_url(absolute);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
    return fail("the location " + std::string(location) + " is not an http or https address");
  }
  return absolute;
}

namespace {

Result<void> make_locations_absolute(Config& config, const std::string& base, std::size_t product_index) {
  auto product_url = convert_to_absolute_url(base, config.files[product_index].url);
  if (!product_url) return std::unexpected(product_url.error());
  config.files[product_index].url = std::move(*product_url);
  for (std::string& mirror : config.files[product_index].mirrors) {
    auto absolute = convert_to_absolute_url(base, mirror);
    if (!absolute) return std::unexpected(absolute.error());
    mirror = std::move(*absolute);
  }
  const FileEntry& product = config.files[product_index];
  config.componments.push_back(
      Component{"installer", config.version, product.url, product.sha512, product.size, product.mirrors});
  for (Component& component : config.componments) {
    auto url = convert_to_absolute_url(base, component.url);
    if (!url) return std::unexpected(url.error());
    component.url = std::move(*url);
    for (std::string& mirror : component.mirrors) {
      auto absolute = convert_to_absolute_url(base, mirror);
      if (!absolute) return std::unexpected(absolute.error());
      mirror = std::move(*absolute);
    }
  }
  return {};
}

// A sign-in page in place of the feed is no answer of the feed's server: a failure of this
// location, so that the alternate is tried, and signed or not, the reason the user is told.
Result<FeedResponse> not_a_sign_in_page(Result<FeedResponse> response, std::string_view location) {
  if (!response || !response->body) return response;
  // A server's own error page (404, 500) stays an error page: its status is what tells the
  // user what happened. A network's sign-in page comes as a success, or as 511.
  const long status = response->head.status;
  if ((status < 200 || status > 299) && status != 511) return response;
  auto content_type = response->head.header("Content-Type");
  if (!is_sign_in_page(content_type, *response->body)) return response;
  logging::parser().error("get {} error the answer is a web page, not a feed: the network wants a sign-in first", location);
  return std::unexpected(Error(ErrorKind::sign_in_page, "the answer is a web page (" + content_type.value_or("no Content-Type") +
                                                            ", HTTP status " + std::to_string(status) +
                                                            "), not a feed: the network wants a sign-in first")
                             .within(request_context(location)));
}

// The response of `location` when this build trusts it. A feed whose signature is missing,
// unreadable or wrong counts as a feed that could not be read, so the caller moves on to
// the alternate location. The signature is checked against the body's bytes as they came,
// before charset decoding, because those are the bytes that were signed.
Result<FeedResponse> get_trusted_response(const net::HttpClient& client, const FeedTrust& trust, std::string_view location) {
  trust.warn_once_when_unchecked();
  if (!trust.checks_signatures()) return not_a_sign_in_page(get_url_response(client, location, nullptr), location);
  // The signature is asked for beside the feed, at the same time, so that it costs no
  // round trip of its own on a distant link.
  std::string where = signature_location(location);
  auto signature_task = util::spawn([&client, where] {
    HeldLines held;
    auto answer = get_url_response(client, where, &held);
    return std::make_pair(std::move(answer), std::move(held));
  });
  auto response = get_url_response(client, location, nullptr);
  auto fetched = util::join(signature_task);
  if (!fetched) throw std::runtime_error(fetched.error().text());  // the task itself ended abnormally
  if (!response || !response->body) return response;
  response = not_a_sign_in_page(std::move(response), location);
  if (!response) return response;
  auto& [signature, held] = *fetched;
  for (const auto& line : held) logging::parser().info("{}", line);
  std::optional<SignatureAnswer> answer;
  if (signature) answer = SignatureAnswer{signature->head.status, std::move(signature->body)};
  if (auto checked = trust.check(*response->body, where, answer); !checked) {
    logging::parser().error("feed {} refused: {}", location, checked.error().message);
    Error refusal = refused(location, checked.error());
    if (!signature) refusal = refusal.caused_by(signature.error());
    return std::unexpected(std::move(refusal));
  }
  return response;
}

}  // namespace

Result<Config> read_feed_document(std::string_view body, std::optional<std::string_view> content_type, std::string_view base,
                                  const platform::Machine& machine) {
  std::string text = net::decode_body(body, content_type);
  auto config = read_config(text);
  if (!config) {
    Error unreadable = config.error();
    unreadable.kind = ErrorKind::feed;
    return std::unexpected(std::move(unreadable));
  }
  if (config->files.empty()) return fail(ErrorKind::feed, "the feed lists no files, so there is no product archive to install");
  auto choice = choose_product_file(config->files, machine);
  if (!choice) {
    logging::parser().error("{}", choice.error().message);
    return fail(ErrorKind::feed, std::string(no_build_for_machine_message), choice.error());
  }
  if (auto made_absolute = make_locations_absolute(*config, std::string(base), choice->index); !made_absolute) {
    Error unusable = made_absolute.error();
    unusable.kind = ErrorKind::feed;
    return std::unexpected(std::move(unusable));
  }
  // A feed that names no architectures installs its first file as it always did.
  if (choice->by_architecture) {
    logging::parser().info("product archive for this {}: {} ({})", platform::describe_machine(machine),
                           config->files[choice->index].url, platform::architecture_name(choice->architecture));
  }
  return config;
}

bool falls_back_to_plain_http(std::string_view primary, std::string_view alternate) {
  auto from = net::parse_url(primary);
  auto to = net::parse_url(alternate);
  return from && to && from->scheme == "https" && to->scheme == "http";
}

Result<Config> parse_yml(const net::HttpClient& client, std::string_view primary, std::string_view alternate,
                         const FeedRules& rules) {
  logging::parser().info("start get feed info from {}", primary);
  auto trust = feed_trust();
  const bool signed_feeds = trust->checks_signatures();
  // Locations are relative to the primary feed whenever it is a real URL, also when the
  // document came from the alternate location.
  const std::string base(net::parse_url(primary).has_value() ? primary : alternate);
  std::vector<std::string_view> locations{primary};
  if (falls_back_to_plain_http(primary, alternate)) {
    logging::parser().info("alternate feed {} not used: the feed {} is https, and an https feed never falls back to plain http",
                           alternate, primary);
  } else if (!alternate.empty()) {
    locations.push_back(alternate);
  }
  // Why each location was given up, for the error when none is left.
  std::vector<Error> failures;
  for (std::size_t index = 0; index < locations.size(); ++index) {
    std::string_view location = locations[index];
    if (index > 0) logging::parser().info("try to use {}", location);
    auto response = get_trusted_response(client, *trust, location);
    if (!response) {
      failures.push_back(std::move(response.error()));
      continue;
    }
    // An answer ends the retrieval, read or not: the locations given up before it stay
    // among the causes of its failure.
    if (!response->body) {
      const Error& broken = response->body.error();  // with the location as its context
      return std::unexpected(Error(broken.kind, broken.text()).caused_by(std::move(failures)).caused_by(broken));
    }
    auto content_type = signed_feeds ? std::nullopt : response->head.header("Content-Type");
    auto config = read_feed_document(*response->body, content_type, base, rules.machine);
    if (!config) {
      // An error page read as a feed: its status is what tells the user what happened.
      long status = response->head.status;
      if (status < 200 || status > 299) failures.push_back(net::http_status_error(status).within(request_context(location)));
      return std::unexpected(config.error().caused_by(std::move(failures)));
    }
    // Refused like a feed with a bad signature, before anything of it is fetched, so that
    // the alternate feed is tried under the same rules.
    if (auto accepted = check_feed(*config, rules, signed_feeds, location); !accepted) {
      logging::parser().error("feed {} refused: {}", location, accepted.error().message);
      failures.push_back(refused(location, accepted.error()));
      continue;
    }
    logging::parser().info("parse {} finish, verison {}, component count {}", primary, config->version,
                           config->componments.size());
    CONFIG_MAP().insert(std::string(primary), *config);
    return config;
  }
  // What the user can do something about goes first: a network that wants a sign-in (its
  // page in place of a feed, or its proxy's 407), wherever it happened along the way.
  auto happened = [&failures](ErrorKind kind) {
    return std::any_of(failures.begin(), failures.end(), [kind](const Error& failure) {
      auto roots = failure.root_causes();
      return failure.kind == kind ||
             std::any_of(roots.begin(), roots.end(), [kind](const Error& root) { return root.kind == kind; });
    });
  };
  if (happened(ErrorKind::sign_in_page)) {
    return std::unexpected(Error(ErrorKind::sign_in_page, std::string(sign_in_page_message)).caused_by(std::move(failures)));
  }
  if (happened(ErrorKind::proxy_sign_in)) {
    return std::unexpected(
        Error(ErrorKind::proxy_sign_in, std::string(net::proxy_sign_in_message)).caused_by(std::move(failures)));
  }
  return std::unexpected(Error(ErrorKind::feed, "get yml info failure").caused_by(std::move(failures)));
}

bool is_sign_in_page(const std::optional<std::string>& content_type, std::string_view body) {
  auto lower = [](std::string_view text) {
    std::string lowered(text);
    for (char& character : lowered) {
      if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
    }
    return lowered;
  };
  if (content_type) {
    std::string_view media_type = *content_type;
    media_type = media_type.substr(0, media_type.find(';'));
    while (!media_type.empty() && (media_type.back() == ' ' || media_type.back() == '\t')) media_type.remove_suffix(1);
    while (!media_type.empty() && (media_type.front() == ' ' || media_type.front() == '\t')) media_type.remove_prefix(1);
    if (lower(media_type) == "text/html") return true;
  }
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  std::size_t start = body.find_first_not_of(" \t\r\n\f");
  if (start == std::string_view::npos) return false;
  std::string opening = lower(body.substr(start, 9));
  return opening.starts_with("<!doctype") || opening.starts_with("<html");
}

std::optional<Config> ConfigCache::find(std::string_view location) const {
  std::lock_guard guard(lock_);
  auto entry = entries_.find(location);
  if (entry == entries_.end()) return std::nullopt;
  return entry->second;
}

void ConfigCache::insert(const std::string& location, const Config& config) {
  std::lock_guard guard(lock_);
  entries_.insert_or_assign(location, config);
}

ConfigCache& CONFIG_MAP() {
  static ConfigCache cache;
  return cache;
}

std::optional<Config> get_config_from_map(std::string_view location) { return CONFIG_MAP().find(location); }

Result<Component> get_alternate_component(const net::HttpClient& client, std::string_view location, std::string_view role,
                                          const FeedRules& rules) {
  if (!get_config_from_map(location)) {
    auto fetched = parse_yml(client, location, "", rules);
    if (!fetched) return std::unexpected(fetched.error());
  }
  auto config = get_config_from_map(location);
  if (!config) return fail("not found");
  if (auto same = check_same_release(*config, rules, feed_trust()->checks_signatures()); !same) {
    logging::parser().error("feed {} refused: {}", location, same.error().message);
    return std::unexpected(same.error());
  }
  for (const Component& component : config->componments) {
    if (component.role == role) {
      logging::parser().info("found alternate component {}, md5 {}", role, component.md5);
      return component;
    }
  }
  return fail("not found");
}

}  // namespace loftwise::parser
