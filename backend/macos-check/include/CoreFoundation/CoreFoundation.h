// Stands in for Apple's <CoreFoundation/CoreFoundation.h> in `make check-macos`: the types,
// constants and functions that the macOS platform layer uses, with Apple's signatures (the
// CFError and CFString calls are those that read Security.framework's reasons).
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
// One byte wide, unlike a C++ bool conversion: storing the int 256 here leaves 0, which reads as
// false. Test for nonzero instead of comparing with 1.
typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef uint32_t CFStringEncoding;
// Every reference type below converts to this one without a cast, so the compiler cannot tell a
// string from a dictionary here. Compare CFGetTypeID with the expected type's ID before casting
// back.
typedef const void* CFTypeRef;
typedef const struct __CFAllocator* CFAllocatorRef;
// A distinct incomplete struct for each type makes passing, say, a CFURLRef as a CFStringRef a
// compile error.
typedef const struct __CFString* CFStringRef;
typedef const struct __CFURL* CFURLRef;
typedef const struct __CFDictionary* CFDictionaryRef;
typedef struct __CFError* CFErrorRef;
// The proxy settings and the Keychain query (platform/macos_system_proxy.cpp).
typedef const struct __CFArray* CFArrayRef;
typedef const struct __CFNumber* CFNumberRef;
typedef const struct __CFData* CFDataRef;
typedef const struct __CFBoolean* CFBooleanRef;
typedef struct __CFRunLoop* CFRunLoopRef;
typedef struct __CFRunLoopSource* CFRunLoopSourceRef;
typedef CFStringRef CFRunLoopMode;
typedef double CFTimeInterval;
typedef CFTimeInterval CFAbsoluteTime;
typedef int32_t SInt32;
typedef CFIndex CFNumberType;
// Means a C int, so the pointer given to CFNumberCreate or CFNumberGetValue with it must point to
// an int, not to a long or a CFIndex.
enum { kCFNumberIntType = 9 };
typedef const void* (*CFDictionaryRetainCallBack)(CFAllocatorRef allocator, const void* value);
typedef void (*CFDictionaryReleaseCallBack)(CFAllocatorRef allocator, const void* value);
typedef CFStringRef (*CFDictionaryCopyDescriptionCallBack)(const void* value);
typedef Boolean (*CFDictionaryEqualCallBack)(const void* value1, const void* value2);
typedef unsigned long (*CFDictionaryHashCallBack)(const void* value);
typedef struct {
  CFIndex version;
  CFDictionaryRetainCallBack retain;
  CFDictionaryReleaseCallBack release;
  CFDictionaryCopyDescriptionCallBack copyDescription;
  CFDictionaryEqualCallBack equal;
  CFDictionaryHashCallBack hash;
} CFDictionaryKeyCallBacks;
typedef struct {
  CFIndex version;
  CFDictionaryRetainCallBack retain;
  CFDictionaryReleaseCallBack release;
  CFDictionaryCopyDescriptionCallBack copyDescription;
  CFDictionaryEqualCallBack equal;
} CFDictionaryValueCallBacks;
// With these two sets a dictionary retains its keys and values and compares them by CFEqual. The
// creator can therefore release its own references once CFDictionaryCreate has returned.
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;
extern const CFBooleanRef kCFBooleanTrue;

extern const CFAllocatorRef kCFAllocatorDefault;
enum { kCFStringEncodingUTF8 = 0x08000100 };

CFStringRef __CFStringMakeConstantString(const char* cStr);
// The empty literals on both sides make the macro compile with a string literal alone; a char
// pointer is a syntax error. The constant string is not the caller's to release.
#define CFSTR(cStr) __CFStringMakeConstantString("" cStr "")

// Balances one Create, Copy or Retain call. Passing null crashes, so a result that may be null
// needs a test first.
void CFRelease(CFTypeRef cf);
CFTypeID CFGetTypeID(CFTypeRef cf);
CFTypeID CFStringGetTypeID(void);
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding);
CFIndex CFStringGetLength(CFStringRef theString);
// Takes a length in UTF-16 units and leaves out the terminator. For UTF-8, 10 units can need 30
// bytes, so the buffer must hold 31.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
CFStringRef CFErrorCopyDescription(CFErrorRef err);
// The buffer size includes the terminating zero. Returns false when the text does not fit or
// cannot be converted, and the buffer must not be used then.
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);
CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef allocator, const UInt8* buffer, CFIndex bufLen,
                                                 Boolean isDirectory);
CFDictionaryRef CFBundleCopyInfoDictionaryForURL(CFURLRef url);
// The value is borrowed from the dictionary: do not release it, and retain it if it must outlive
// the dictionary. An absent key gives null.
const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key);
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys, const void** values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks);
CFTypeID CFDictionaryGetTypeID(void);
CFTypeRef CFRetain(CFTypeRef cf);
Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2);
CFIndex CFArrayGetCount(CFArrayRef theArray);
// Borrowed like a dictionary's value; the index must lie between 0 and the count less one.
const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx);
CFTypeID CFNumberGetTypeID(void);
CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType theType, const void* valuePtr);
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr);
CFTypeID CFDataGetTypeID(void);
// The bytes carry no terminating zero and live as long as the data object, so read them together
// with CFDataGetLength.
const UInt8* CFDataGetBytePtr(CFDataRef theData);
CFIndex CFDataGetLength(CFDataRef theData);
CFURLRef CFURLCreateWithBytes(CFAllocatorRef allocator, const UInt8* URLBytes, CFIndex length, CFStringEncoding encoding,
                              CFURLRef baseURL);
CFRunLoopRef CFRunLoopGetCurrent(void);
void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source);
// Sources fire here only if they were added for this same mode. Blocks the calling thread for up
// to the given seconds; with a true last argument it returns after one source was handled, so a
// caller that waits for a certain result loops until its own deadline.
SInt32 CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds, Boolean returnAfterSourceHandled);
CFAbsoluteTime CFAbsoluteTimeGetCurrent(void);
#ifdef __cplusplus
}
#endif
