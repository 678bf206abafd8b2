/*
 * Works out how a request may reach its server, from the environment's proxy variables or from the
 * system's proxy settings. The environment side only reads through the lookup it is given and
 * keeps no state. The system side reduces a URL to its origin, asks the lookup for that origin,
 * turns the addresses into libcurl's form and keeps the list behind a shared future. One mutex
 * guards both the kept answers and the set of unreachable proxies, and that set reorders a copy of
 * the answer on each call.
 */
#include "net/proxy_routes.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>

#include "net/url.hpp"
#include "util/address_mask.hpp"
#include "util/logging.hpp"

namespace loftwise::net {

namespace {

char lower_ascii(char character) {
  return (character >= 'A' && character <= 'Z') ? static_cast<char>(character - 'A' + 'a') : character;
}

std::string lower_case(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), lower_ascii);
  return lower;
}

// The first of the names that is set to something: libcurl passes over an empty value.
std::optional<std::string> first_set(const EnvironmentLookup& environment, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto value = environment(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> ipv4_address(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  // In host byte order the first octet sits in the top bits, so a prefix mask works as plain
  // integer arithmetic.
  return ntohl(address.s_addr);
}

// Expects `host` in lower case, without brackets or trailing dots, as no_proxy_covers prepares it;
// only the entry is normalized here.
bool covered_by_entry(std::string_view entry, const std::string& host) {
  if (entry == "*") return true;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    auto network = ipv4_address(std::string(entry.substr(0, slash)));
    auto address = ipv4_address(host);
    int bits = -1;
    std::string_view length = entry.substr(slash + 1);
    // At most two digits pass, so std::stoi cannot overflow; otherwise bits stays -1 and the entry
    // matches nothing.
    if (!length.empty() && length.size() <= 2 &&
        std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; }))
      bits = std::stoi(std::string(length));
    if (!network || !address || bits < 0 || bits > 32) return false;
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (*network & mask) == (*address & mask);
  }
  std::string name = lower_case(entry);
  if (name.starts_with('.')) name.erase(0, 1);
  if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
  if (name.empty()) return false;
  if (host == name) return true;
  // The character before the suffix must be a dot: for the entry example.com, api.example.com
  // matches (index 15 - 11 - 1 = 3 is the dot), badexample.com does not.
  return host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.';
}

}  // namespace

bool no_proxy_covers(std::string_view list, std::string_view host) {
  std::string bare = lower_case(host);
  if (bare.starts_with('[') && bare.ends_with(']')) bare = bare.substr(1, bare.size() - 2);
  while (bare.ends_with('.')) bare.pop_back();
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t end = list.find_first_of(", \t", start);
    if (end == std::string_view::npos) end = list.size();
    // Neighbouring separators, as in "a, b", give an empty entry, which is skipped.
    if (end > start && covered_by_entry(list.substr(start, end - start), bare)) return true;
    start = end + 1;
  }
  return false;
}

std::optional<std::string> environment_decision(std::string_view scheme, std::string_view host,
                                                const EnvironmentLookup& environment) {
  // The no-proxy list is consulted first, so a covered host goes direct whatever proxy variables
  // are set.
  if (auto no_proxy = first_set(environment, {"no_proxy", "NO_PROXY"}); no_proxy && no_proxy_covers(*no_proxy, host))
    return std::string();
  // libcurl reads only the lower-case http_proxy for http: the upper-case one may be set by
  // whoever controls a CGI request's headers.
  auto proxy = scheme == "http" ? first_set(environment, {"http_proxy"}) : first_set(environment, {"https_proxy", "HTTPS_PROXY"});
  if (!proxy) proxy = first_set(environment, {"all_proxy", "ALL_PROXY"});
  return proxy;
}

std::optional<std::string> libcurl_proxy_for(std::string_view system_address) {
  std::string address = lower_case(system_address.substr(0, system_address.find("://")));
  std::size_t separator = system_address.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  std::string_view rest = system_address.substr(separator + 3);
  if (address == "direct") return std::string();
  if (rest.empty() || rest.starts_with('/')) return std::nullopt;
  if (address == "http" || address == "https") return address + "://" + std::string(rest);
  if (address == "socks5" || address == "socks" || address == "socks5h") return "socks5h://" + std::string(rest);
  if (address == "socks4" || address == "socks4a") return "socks4a://" + std::string(rest);
  return std::nullopt;
}

std::string origin_of(std::string_view url) {
  auto parsed = parse_url(url);
  // An address without a usable origin serves as its own key.
  if (!parsed || !parsed->host) return std::string(url);
  return parsed->scheme + "://" + parsed->host_with_port();
}

std::vector<ProxyRoute> SystemProxyCache::routes_for(std::string_view url, const SystemProxyLookup& lookup) {
  const std::string origin = origin_of(url);
  std::shared_future<std::vector<ProxyRoute>> answer;
  std::optional<std::promise<std::vector<ProxyRoute>>> asking;
  {
    std::lock_guard guard(lock_);
    if (auto found = answers_.find(origin); found != answers_.end()) {
      answer = found->second;
    } else {
      // The future is stored under the same lock that found no answer, so exactly one caller gets
      // a promise to fulfil and later ones share its future.
      asking.emplace();
      answer = asking->get_future().share();
      answers_.emplace(origin, answer);
    }
  }
  if (asking) {
    // Asked outside the lock: a PAC file may take a while, and other origins need not wait.
    // The origin's own address is what is asked: the answer holds for the whole origin, and
    // a PAC file (which may be anyone's) sees no path or query that could carry a secret.
    std::vector<std::string> addresses = lookup ? lookup(origin + "/") : std::vector<std::string>{};
    std::vector<ProxyRoute> routes;
    std::string shown;
    for (const auto& address : addresses) {
      if (!shown.empty()) shown += ", ";
      shown += address;
      if (auto proxy = libcurl_proxy_for(address)) {
        ProxyRoute route{false, std::move(*proxy)};
        if (std::find(routes.begin(), routes.end(), route) == routes.end()) routes.push_back(std::move(route));
      }
    }
    if (routes.empty()) routes.push_back(ProxyRoute{});
    // A machine without proxies (most of them) answers direct for every origin: that is
    // no choice worth a line of every run's log unless asked for.
    const bool all_direct =
        std::all_of(routes.begin(), routes.end(), [](const ProxyRoute& route) { return route.proxy.empty(); });
    if (all_direct) {
      logging::root().debug("use system proxy for {}: {}", origin,
                            util::mask_address_secrets(shown.empty() ? "direct://" : shown));
    } else {
      logging::root().info("use system proxy for {}: {}", origin, util::mask_address_secrets(shown));
    }
    asking->set_value(std::move(routes));
  }
  // A copy is taken, so the reordering below leaves the kept answer in the system's order. The
  // wait happens before the lock is taken, or one slow lookup would hold up other origins.
  std::vector<ProxyRoute> routes = answer.get();
  std::lock_guard guard(lock_);
  // Stable, so each group keeps its order: with a unreachable, the list a, b, direct becomes b,
  // direct, a. A direct route is never moved back.
  std::stable_partition(routes.begin(), routes.end(),
                        [this](const ProxyRoute& route) { return route.proxy.empty() || !unreachable_.contains(route.proxy); });
  return routes;
}

// `proxy` must be spelled as in ProxyRoute::proxy, since routes_for compares the strings exactly.
void SystemProxyCache::mark_unreachable(const std::string& proxy) {
  std::lock_guard guard(lock_);
  unreachable_.insert(proxy);
}

}  // namespace loftwise::net
