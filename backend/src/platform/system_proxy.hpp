#pragma once
// The proxies that the system's own settings give for one address: what a browser on this
// machine would use when nothing in the environment says otherwise. The settings may name a
// proxy per scheme, an exception list, or a PAC file (given, or found through WPAD), whose
// answer is a list to try in order.
#include <string>
#include <string_view>
#include <vector>

namespace loftwise::platform {

// The proxies for `url`, in the order to try them, each as an address: "direct://" for a
// direct connection, otherwise "SCHEME://[USER:PASSWORD@]HOST:PORT" with the scheme http,
// https, socks5 or socks4 (an account only where the settings keep one for that proxy: the
// macOS Keychain). A lookup that fails, or settings that name no proxy, give "direct://"
// alone. It may take long (a PAC file fetched and run, a WPAD search): callers ask once per
// origin and keep the answer.
// Linux: GIO's proxy resolver (the desktop's settings through glib-networking, PAC through
// libproxy). macOS: CFNetwork's system proxy settings, PAC files run by CFNetwork.
std::vector<std::string> system_proxies_for(std::string_view url);

inline constexpr std::string_view direct_proxy_address = "direct://";

}  // namespace loftwise::platform
