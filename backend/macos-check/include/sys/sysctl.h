// Stands in for Apple's <sys/sysctl.h> in `make check-macos` (glibc no longer ships one):
// the one function that the macOS platform layer uses, with Apple's signature.
#pragma once
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);
#ifdef __cplusplus
}
#endif
