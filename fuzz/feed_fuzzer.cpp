// The feed reader on any bytes, as a fetched feed goes through it: the body decoded by its
// byte-order mark or the Content-Type's charset, read strictly into a Config, every
// location made absolute against the feed's address, the installer component appended.
// Input: one byte that picks the Content-Type and the feed's address, then the body.
// Checks: nothing throws; an accepted feed has its product archive and the installer
// component last; every location it hands to the downloads is an http or https address;
// every role is a plain folder name.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "feed/feed.hpp"
#include "feed/feed_retrieval.hpp"
#include "net/url.hpp"

namespace {

using loftwise::fuzz::require;

constexpr std::optional<std::string_view> content_types[] = {
    std::nullopt,
    "text/yaml",
    "text/yaml; charset=utf-8",
    "application/x-yaml; charset=latin1",
    "text/plain; charset=windows-1252",
    "text/yaml; charset=\"UTF-16LE\"",
    "text/yaml; charset=utf-16be",
    "text/yaml; charset=koi8-r",
};

constexpr std::string_view feed_addresses[] = {
    "https://updates.example.com/config/mac/acme/recorder/stable/latest-mac.yml",
    "http://127.0.0.1:8765/feeds/latest-mac.yml",
};

void require_download_address(std::string_view location, const std::string& context) {
  auto url = loftwise::net::parse_url(location);
  require(url.has_value(), "a feed location is an absolute URL", context + ": " + std::string(location));
  require(url->scheme == "http" || url->scheme == "https", "a feed location is an http or https address",
          context + ": " + std::string(location));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  auto content_type = content_types[selector % std::size(content_types)];
  auto base = feed_addresses[(selector / std::size(content_types)) % std::size(feed_addresses)];
  std::string_view body = loftwise::fuzz::as_text(data + 1, size - 1);
  const std::string context(body);

  auto config = loftwise::parser::read_feed_document(body, content_type, base);
  if (!config) {
    require(!config.error().message.empty(), "a refused feed says why", context);
    return 0;
  }
  require(!config->files.empty(), "an accepted feed has a product archive", context);
  require(!config->componments.empty(), "an accepted feed has the installer component", context);
  const auto& installer = config->componments.back();
  require(installer.role == "installer" && installer.url == config->files.front().url && installer.version == config->version &&
              installer.md5 == config->files.front().sha512 && installer.size == config->files.front().size,
          "the installer component is the product archive", context);
  require_download_address(config->files.front().url, context);
  for (const auto& component : config->componments) {
    require_download_address(component.url, context);
    require(loftwise::parser::role_problem(component.role).empty(), "a role is a plain folder name",
            context + ": " + component.role);
  }
  return 0;
}
