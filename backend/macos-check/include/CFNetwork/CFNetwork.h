// Stands in for Apple's <CFNetwork/CFNetwork.h> in `make check-macos`: the proxy calls, keys
// and types that platform/macos_system_proxy.cpp uses, with Apple's signatures (CFProxySupport.h,
// CFStream.h).
#pragma once
#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif
// The caller's state travels in info and comes back as the callback's client argument. With null
// retain and release functions nothing keeps info alive, so it must outlive the run loop source.
typedef struct {
  CFIndex version;
  void* info;
  void* (*retain)(void* info);
  void (*release)(void* info);
  CFStringRef (*copyDescription)(void* info);
} CFStreamClientContext;
// The list and the error are borrowed for the length of the call; a callback that keeps either
// must retain it.
typedef void (*CFProxyAutoConfigurationResultCallback)(void* client, CFArrayRef proxyList, CFErrorRef error);

// Each proxy in a list is a dictionary under these keys; compare its type value with the
// kCFProxyType constants by CFEqual, not by address.
extern const CFStringRef kCFProxyTypeKey;
extern const CFStringRef kCFProxyHostNameKey;
extern const CFStringRef kCFProxyPortNumberKey;
extern const CFStringRef kCFProxyAutoConfigurationURLKey;
extern const CFStringRef kCFProxyUsernameKey;
extern const CFStringRef kCFProxyPasswordKey;
extern const CFStringRef kCFProxyTypeNone;
extern const CFStringRef kCFProxyTypeHTTP;
extern const CFStringRef kCFProxyTypeHTTPS;
extern const CFStringRef kCFProxyTypeSOCKS;
extern const CFStringRef kCFProxyTypeAutoConfigurationURL;

CFDictionaryRef CFNetworkCopySystemProxySettings(void);
CFArrayRef CFNetworkCopyProxiesForURL(CFURLRef url, CFDictionaryRef proxySettings);
// Returns at once with a source that does its work when a run loop runs it. The caller adds it to
// a loop and releases it.
CFRunLoopSourceRef CFNetworkExecuteProxyAutoConfigurationURL(CFURLRef proxyAutoConfigURL, CFURLRef targetURL,
                                                             CFProxyAutoConfigurationResultCallback cb,
                                                             CFStreamClientContext* clientContext);
#ifdef __cplusplus
}
#endif
