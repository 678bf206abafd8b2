// The system's proxy settings on macOS: SystemConfiguration's network settings, the proxies
// CFNetwork picks from them for an address (manual proxies, the exception list, a PAC file
// run by CFNetwork itself, WPAD), and a proxy's account from the Keychain, where the settings
// keep it.
#include <CFNetwork/CFNetwork.h>
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#include <SystemConfiguration/SystemConfiguration.h>

#include <string>
#include <vector>

#include "platform/system_proxy.hpp"
#include "util/logging.hpp"

namespace loftwise::platform {

namespace {

// A Core Foundation object released when it goes.
template <class Reference>
class Owned {
 public:
  explicit Owned(Reference reference = nullptr) : reference_(reference) {}
  ~Owned() {
    if (reference_ != nullptr) CFRelease(reference_);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Reference get() const { return reference_; }
  void reset(Reference reference) {
    if (reference_ != nullptr) CFRelease(reference_);
    reference_ = reference;
  }
  explicit operator bool() const { return reference_ != nullptr; }

 private:
  Reference reference_;
};

std::string text_of(CFTypeRef value) {
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) return {};
  auto string = static_cast<CFStringRef>(value);
  CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8) + 1;
  std::string buffer(static_cast<std::size_t>(size), '\0');
  if (!CFStringGetCString(string, buffer.data(), size, kCFStringEncodingUTF8)) return {};
  buffer.resize(buffer.find('\0'));
  return buffer;
}

int number_of(CFTypeRef value) {
  int number = 0;
  if (value != nullptr && CFGetTypeID(value) == CFNumberGetTypeID()) {
    CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberIntType, &number);
  }
  return number;
}

// User information as an address carries it: everything but unreserved characters escaped.
std::string percent_encoded(const std::string& text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char character : text) {
    bool unreserved = (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
                      (character >= '0' && character <= '9') || character == '-' || character == '.' || character == '_' ||
                      character == '~';
    if (unreserved) {
      encoded += static_cast<char>(character);
    } else {
      encoded += '%';
      encoded += hex[character >> 4];
      encoded += hex[character & 0x0F];
    }
  }
  return encoded;
}

// The account the Keychain keeps for a proxy (the system settings' "Proxy server requires
// password"): an Internet password of the proxy's protocol, host and port.
std::string keychain_account(CFStringRef protocol, CFStringRef host, int port) {
  Owned<CFNumberRef> port_number(CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &port));
  const void* keys[] = {kSecClass,      kSecAttrServer, kSecAttrPort, kSecAttrProtocol, kSecReturnAttributes,
                        kSecReturnData, kSecMatchLimit};
  const void* values[] = {kSecClassInternetPassword, host, port_number.get(), protocol, kCFBooleanTrue, kCFBooleanTrue,
                          kSecMatchLimitOne};
  Owned<CFDictionaryRef> query(CFDictionaryCreate(kCFAllocatorDefault, keys, values, sizeof(keys) / sizeof(keys[0]),
                                                  &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFTypeRef found = nullptr;
  if (!query || SecItemCopyMatching(query.get(), &found) != errSecSuccess || found == nullptr) return {};
  Owned<CFTypeRef> item(found);
  if (CFGetTypeID(found) != CFDictionaryGetTypeID()) return {};
  auto attributes = static_cast<CFDictionaryRef>(found);
  std::string user = text_of(CFDictionaryGetValue(attributes, kSecAttrAccount));
  auto secret = static_cast<CFDataRef>(CFDictionaryGetValue(attributes, kSecValueData));
  if (user.empty()) return {};
  std::string password;
  if (secret != nullptr && CFGetTypeID(secret) == CFDataGetTypeID()) {
    password.assign(reinterpret_cast<const char*>(CFDataGetBytePtr(secret)), static_cast<std::size_t>(CFDataGetLength(secret)));
  }
  return percent_encoded(user) + (password.empty() ? "" : ":" + percent_encoded(password)) + "@";
}

// One of CFNetwork's proxy dictionaries as an address ("http://host:port"), or empty.
std::string address_of(CFDictionaryRef proxy) {
  auto type = static_cast<CFStringRef>(CFDictionaryGetValue(proxy, kCFProxyTypeKey));
  if (type == nullptr) return {};
  if (CFEqual(type, kCFProxyTypeNone)) return std::string(direct_proxy_address);
  std::string scheme;
  CFStringRef protocol = nullptr;
  if (CFEqual(type, kCFProxyTypeHTTP)) {
    scheme = "http";
    protocol = kSecAttrProtocolHTTPProxy;
  } else if (CFEqual(type, kCFProxyTypeHTTPS)) {
    // CFNetwork's "HTTPS proxy" is the proxy for https addresses, spoken to in plain HTTP
    // (CONNECT), as the system settings' "Secure web proxy" is.
    scheme = "http";
    protocol = kSecAttrProtocolHTTPSProxy;
  } else if (CFEqual(type, kCFProxyTypeSOCKS)) {
    scheme = "socks5";
    protocol = kSecAttrProtocolSOCKS;
  } else {
    return {};
  }
  auto host_value = static_cast<CFStringRef>(CFDictionaryGetValue(proxy, kCFProxyHostNameKey));
  std::string host = text_of(host_value);
  int port = number_of(CFDictionaryGetValue(proxy, kCFProxyPortNumberKey));
  if (host.empty() || port <= 0) return {};
  std::string account;
  std::string user = text_of(CFDictionaryGetValue(proxy, kCFProxyUsernameKey));
  std::string password = text_of(CFDictionaryGetValue(proxy, kCFProxyPasswordKey));
  if (!user.empty()) {
    account = percent_encoded(user) + (password.empty() ? "" : ":" + percent_encoded(password)) + "@";
  } else {
    account = keychain_account(protocol, host_value, port);
  }
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return scheme + "://" + account + host + ":" + std::to_string(port);
}

// What a PAC run hands back to its caller's run loop.
struct PacAnswer {
  bool done = false;
  CFArrayRef proxies = nullptr;  // retained
};

void on_pac_answer(void* client, CFArrayRef proxies, CFErrorRef error) {
  auto* answer = static_cast<PacAnswer*>(client);
  answer->done = true;
  if (error == nullptr && proxies != nullptr) answer->proxies = static_cast<CFArrayRef>(CFRetain(proxies));
}

// Runs a PAC file for `target` on this thread's run loop, in a mode of its own so that
// nothing else of the loop runs meanwhile, for at most 30 seconds.
CFArrayRef run_pac_file(CFDictionaryRef entry, CFURLRef target) {
  auto pac_address = static_cast<CFURLRef>(CFDictionaryGetValue(entry, kCFProxyAutoConfigurationURLKey));
  if (pac_address == nullptr) return nullptr;
  PacAnswer answer;
  CFStreamClientContext context = {0, &answer, nullptr, nullptr, nullptr};
  Owned<CFRunLoopSourceRef> source(CFNetworkExecuteProxyAutoConfigurationURL(pac_address, target, &on_pac_answer, &context));
  if (!source) return nullptr;
  CFStringRef mode = CFSTR("com.loftwise.proxy-auto-configuration");
  CFRunLoopAddSource(CFRunLoopGetCurrent(), source.get(), mode);
  CFAbsoluteTime give_up = CFAbsoluteTimeGetCurrent() + 30.0;
  while (!answer.done && CFAbsoluteTimeGetCurrent() < give_up) CFRunLoopRunInMode(mode, 0.5, true);
  CFRunLoopRemoveSource(CFRunLoopGetCurrent(), source.get(), mode);
  CFRunLoopSourceInvalidate(source.get());
  return answer.proxies;
}

}  // namespace

std::vector<std::string> system_proxies_for(std::string_view url) {
  const std::string address(url);
  Owned<CFURLRef> target(CFURLCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(address.data()),
                                              static_cast<CFIndex>(address.size()), kCFStringEncodingUTF8, nullptr));
  // The network settings of the current location; CFNetwork's own copy of them where the
  // dynamic store has none to give (a process outside the user's session).
  Owned<CFDictionaryRef> settings(SCDynamicStoreCopyProxies(nullptr));
  if (!settings) settings.reset(CFNetworkCopySystemProxySettings());
  if (!target || !settings) return {std::string(direct_proxy_address)};
  Owned<CFArrayRef> proxies(CFNetworkCopyProxiesForURL(target.get(), settings.get()));
  std::vector<std::string> list;
  CFIndex count = proxies ? CFArrayGetCount(proxies.get()) : 0;
  for (CFIndex index = 0; index < count; ++index) {
    auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(proxies.get(), index));
    auto type = static_cast<CFStringRef>(CFDictionaryGetValue(entry, kCFProxyTypeKey));
    if (type != nullptr && CFEqual(type, kCFProxyTypeAutoConfigurationURL)) {
      Owned<CFArrayRef> answered(run_pac_file(entry, target.get()));
      CFIndex answered_count = answered ? CFArrayGetCount(answered.get()) : 0;
      for (CFIndex each = 0; each < answered_count; ++each) {
        auto proxy = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(answered.get(), each));
        if (auto found = address_of(proxy); !found.empty()) list.push_back(std::move(found));
      }
      if (!answered) logging::root().debug("the PAC file of the system settings gave no answer for {}", address);
      continue;
    }
    if (auto found = address_of(entry); !found.empty()) list.push_back(std::move(found));
  }
  if (list.empty()) list.emplace_back(direct_proxy_address);
  return list;
}

}  // namespace loftwise::platform
