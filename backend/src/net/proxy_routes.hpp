#pragma once
// The ways a request may take to its server when no proxy was registered explicitly: what
// the environment's proxy variables say (libcurl reads them by itself), or else what the
// system's proxy settings say for the address, a list tried in order (a PAC answer such as
// "PROXY a:3128; PROXY b:3128; DIRECT"). The system is asked once per origin and run: a PAC
// file or a WPAD search is not fetched again for every range of a download.
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace loftwise::net {

// Reads one environment variable: its raw bytes, or nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// What the system's settings give for an address: platform::system_proxies_for's addresses.
using SystemProxyLookup = std::function<std::vector<std::string>(std::string_view url)>;

// One way to the server: straight there, through one proxy, or as libcurl's own reading of
// the environment decides.
struct ProxyRoute {
  bool libcurl_detection = false;  // CURLOPT_PROXY left unset: libcurl reads the variables
  std::string proxy;               // the proxy's URL for libcurl; empty: direct
  bool operator==(const ProxyRoute&) const = default;
};

// What libcurl's own detection does with the environment for a request of `scheme` to
// `host`: the proxy value it takes (http_proxy for http, https_proxy or HTTPS_PROXY for
// https, then all_proxy or ALL_PROXY; an empty value counts as unset), an empty text when the
// no-proxy list (no_proxy, else NO_PROXY) sends the host direct, nothing when the environment
// says nothing and the system's settings decide.
std::optional<std::string> environment_decision(std::string_view scheme, std::string_view host,
                                                const EnvironmentLookup& environment);

// Whether a no-proxy list ("*", or host names, domains with or without a leading dot, IP
// addresses and IPv4 ranges such as 10.0.0.0/8, separated by commas or blanks) covers `host`.
bool no_proxy_covers(std::string_view list, std::string_view host);

// A system proxy address as libcurl's proxy URL: "" for "direct://", the address itself for
// http and https proxies, socks5h:// for socks5 (names resolved by the proxy, as browsers
// do), socks4a:// for socks4. Nothing for an address libcurl cannot use, which is skipped.
std::optional<std::string> libcurl_proxy_for(std::string_view system_address);

// "scheme://host[:port]" of an address (the port when not the default): the origin whose
// system answer is kept.
std::string origin_of(std::string_view url);

// The system's answers of one run, by origin, and the proxies found unreachable in it.
class SystemProxyCache {
 public:
  // The routes for `url` from the system's answer for its origin: asked at the first request
  // to that origin (and logged, "use system proxy for {origin}: {list}": at Info when the
  // list names a proxy, at Debug when it is direct alone), kept for
  // the run. Requests that come while the answer is on its way wait for it. Proxies found
  // unreachable go behind the others. Never empty: direct when nothing usable is given.
  std::vector<ProxyRoute> routes_for(std::string_view url, const SystemProxyLookup& lookup);
  // A proxy that refused or never took the connection: later requests try it last.
  void mark_unreachable(const std::string& proxy);

 private:
  std::mutex lock_;
  std::map<std::string, std::shared_future<std::vector<ProxyRoute>>, std::less<>> answers_;
  std::set<std::string, std::less<>> unreachable_;
};

}  // namespace loftwise::net
