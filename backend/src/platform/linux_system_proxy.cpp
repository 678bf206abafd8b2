#include <gio/gio.h>

#include <string>

#include "platform/system_proxy.hpp"
#include "util/logging.hpp"

namespace loftwise::platform {

std::vector<std::string> system_proxies_for(std::string_view url) {
  // GIO's default resolver follows the desktop: GNOME's settings (org.gnome.system.proxy)
  // where the desktop is GNOME, libproxy elsewhere. Its synchronous look-up may be called
  // from any thread; a PAC file is run by glib-pacrunner on the session bus.
  GProxyResolver* resolver = g_proxy_resolver_get_default();
  if (resolver == nullptr) return {std::string(direct_proxy_address)};
  const std::string address(url);
  GError* error = nullptr;
  gchar** proxies = g_proxy_resolver_lookup(resolver, address.c_str(), nullptr, &error);
  if (proxies == nullptr) {
    logging::root().debug("system proxy look-up for {} failed: {}", address, error != nullptr ? error->message : "no answer");
    if (error != nullptr) g_error_free(error);
    return {std::string(direct_proxy_address)};
  }
  std::vector<std::string> list;
  for (gchar** entry = proxies; *entry != nullptr; ++entry) list.emplace_back(*entry);
  g_strfreev(proxies);
  if (list.empty()) list.emplace_back(direct_proxy_address);
  return list;
}

}  // namespace loftwise::platform
