// Stands in for Apple's <mach-o/dyld.h> in `make check-macos`: the one function that the
// macOS platform layer uses, with Apple's signature.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
int _NSGetExecutablePath(char* buf, uint32_t* bufsize);
#ifdef __cplusplus
}
#endif
