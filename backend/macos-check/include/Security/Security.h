// Stands in for Apple's <Security/Security.h> in `make check-macos`: the code signing types,
// flags, error codes and functions that platform/macos_code_signature.cpp uses, with Apple's
// signatures (SecBase.h, CSCommon.h, SecStaticCode.h, SecCode.h, SecRequirement.h); and the
// Keychain query for a proxy's account that platform/macos_system_proxy.cpp makes (SecItem.h).
#pragma once
#include <CoreFoundation/CoreFoundation.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
// Zero is success and errors are nonzero, so a plain truth test on a status reads the wrong way
// round.
typedef int32_t OSStatus;
typedef uint32_t SecCSFlags;
typedef struct __SecCode* SecCodeRef;
typedef const struct __SecCode* SecStaticCodeRef;
typedef struct __SecRequirement* SecRequirementRef;

enum { errSecSuccess = 0 };
enum {
  errSecCSUnsigned = -67062,
  errSecCSSignatureFailed = -67061,
  errSecCSReqInvalid = -67052,
  errSecCSReqFailed = -67050,
  errSecCSBadObjectFormat = -67049,
};

enum { kSecCSDefaultFlags = 0 };
// Each flag is its own bit, so they combine with |: all architectures, nested code and strict
// validation give 1 + 8 + 16 = 25.
enum {
  kSecCSCheckAllArchitectures = 1 << 0,
  kSecCSDoNotValidateExecutable = 1 << 1,
  kSecCSDoNotValidateResources = 1 << 2,
  kSecCSCheckNestedCode = 1 << 3,
  kSecCSStrictValidate = 1 << 4,
};

// Makes the object without validating the signature; that takes
// SecStaticCodeCheckValidityWithErrors. The caller releases the object.
OSStatus SecStaticCodeCreateWithPath(CFURLRef path, SecCSFlags flags, SecStaticCodeRef* staticCode);
// A null requirement checks the signature alone, with no demand on who signed. An error handed out
// through the last argument belongs to the caller.
OSStatus SecStaticCodeCheckValidityWithErrors(SecStaticCodeRef staticCode, SecCSFlags flags, SecRequirementRef requirement,
                                              CFErrorRef* errors);
OSStatus SecRequirementCreateWithString(CFStringRef text, SecCSFlags flags, SecRequirementRef* requirement);
OSStatus SecCodeCopyDesignatedRequirement(SecStaticCodeRef code, SecCSFlags flags, SecRequirementRef* requirement);
OSStatus SecRequirementCopyString(SecRequirementRef requirement, SecCSFlags flags, CFStringRef* text);
// May return null for a status it has no text for; otherwise the caller releases the string. The
// reserved argument must be null.
CFStringRef SecCopyErrorMessageString(OSStatus status, void* reserved);

extern const CFStringRef kSecClass;
extern const CFStringRef kSecClassInternetPassword;
extern const CFStringRef kSecAttrServer;
extern const CFStringRef kSecAttrPort;
extern const CFStringRef kSecAttrProtocol;
extern const CFStringRef kSecAttrProtocolHTTPProxy;
extern const CFStringRef kSecAttrProtocolHTTPSProxy;
extern const CFStringRef kSecAttrProtocolSOCKS;
extern const CFStringRef kSecAttrAccount;
extern const CFStringRef kSecReturnAttributes;
extern const CFStringRef kSecReturnData;
extern const CFStringRef kSecMatchLimit;
extern const CFStringRef kSecMatchLimitOne;
extern const CFStringRef kSecValueData;
// The type behind the result depends on the query: asking for both attributes and data gives a
// dictionary with the data under kSecValueData. The caller releases it, and it is meaningful only
// when the status is errSecSuccess.
OSStatus SecItemCopyMatching(CFDictionaryRef query, CFTypeRef* result);
#ifdef __cplusplus
}
#endif
