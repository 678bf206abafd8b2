// Stands in for Apple's <SystemConfiguration/SystemConfiguration.h> in `make check-macos`:
// the network proxy settings call that platform/macos_system_proxy.cpp uses, with Apple's
// signature (SCDynamicStoreCopySpecific.h).
#pragma once
#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif
typedef const struct __SCDynamicStore* SCDynamicStoreRef;
CFDictionaryRef SCDynamicStoreCopyProxies(SCDynamicStoreRef store);
#ifdef __cplusplus
}
#endif
