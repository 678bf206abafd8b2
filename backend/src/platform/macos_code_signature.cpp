// The code signature of a downloaded application, read by Security.framework.
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <string>
#include <utility>

#include "platform/platform.hpp"

namespace loftwise::platform {
namespace {

// Every architecture (a universal bundle's other half could be the broken one), every nested
// framework and helper, and the strict rules that refuse what an archiver commonly adds or
// drops (AppleDouble files, a framework's lost Versions/Current link).
constexpr SecCSFlags validity_flags = kSecCSCheckAllArchitectures | kSecCSCheckNestedCode | kSecCSStrictValidate;

// Owns one Core Foundation reference.
template <class Reference>
class Owned {
 public:
  Owned() = default;
  explicit Owned(Reference reference) : reference_(reference) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (reference_ != nullptr) ::CFRelease(reference_);
  }
  Reference get() const { return reference_; }
  Reference* out() { return &reference_; }

 private:
  Reference reference_ = nullptr;
};

std::string text_of(CFStringRef string) {
  if (string == nullptr) return {};
  const CFIndex size = ::CFStringGetMaximumSizeForEncoding(::CFStringGetLength(string), kCFStringEncodingUTF8) + 1;
  std::string text(static_cast<std::size_t>(size), '\0');
  if (!::CFStringGetCString(string, text.data(), size, kCFStringEncodingUTF8)) return {};
  text.resize(text.find('\0'));
  return text;
}

// The system's words for a failed check: the error's description, else the status's message.
std::string reason_for(OSStatus status, CFErrorRef error) {
  std::string reason;
  if (error != nullptr) {
    Owned<CFStringRef> description(::CFErrorCopyDescription(error));
    reason = text_of(description.get());
  }
  if (reason.empty()) {
    Owned<CFStringRef> message(::SecCopyErrorMessageString(status, nullptr));
    reason = text_of(message.get());
  }
  return reason.empty() ? "code signature check failed with status " + std::to_string(status) : reason;
}

Owned<CFStringRef> string_of(const std::string& text) {
  return Owned<CFStringRef>(::CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8));
}

struct Check {
  OSStatus status;
  std::string reason;
};

Check static_code(const std::filesystem::path& bundle, Owned<SecStaticCodeRef>& code) {
  const std::string path = bundle.string();
  Owned<CFURLRef> url(::CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(path.data()),
                                                                static_cast<CFIndex>(path.size()), true));
  if (url.get() == nullptr) return {errSecCSBadObjectFormat, "cannot make a URL of " + path};
  OSStatus status = ::SecStaticCodeCreateWithPath(url.get(), kSecCSDefaultFlags, code.out());
  return {status, status == errSecSuccess ? "" : reason_for(status, nullptr)};
}

// The bundle checked against one requirement (none: the signature alone). The static code
// keeps what it has validated, so only the first check reads the whole bundle.
Check validity(SecStaticCodeRef code, SecRequirementRef requirement) {
  Owned<CFErrorRef> error;
  OSStatus status = ::SecStaticCodeCheckValidityWithErrors(code, validity_flags, requirement, error.out());
  return {status, status == errSecSuccess ? "" : reason_for(status, error.get())};
}

Check satisfies(SecStaticCodeRef code, const std::string& requirement_text) {
  Owned<SecRequirementRef> requirement;
  Owned<CFStringRef> text = string_of(requirement_text);
  if (text.get() == nullptr) return {errSecCSReqInvalid, "cannot make the requirement " + requirement_text};
  if (OSStatus status = ::SecRequirementCreateWithString(text.get(), kSecCSDefaultFlags, requirement.out());
      status != errSecSuccess) {
    return {status, reason_for(status, nullptr)};
  }
  return validity(code, requirement.get());
}

// Whether the bundle satisfies the installed application's designated requirement: nothing
// when that application is not signed, or its requirement cannot be read (a damaged
// signature names nobody to compare with), or it is signed ad hoc (as the linker signs every
// arm64 executable): its requirement is then the hash of that very build, which no other
// build satisfies, and it names no maker.
std::optional<Check> satisfies_installed(SecStaticCodeRef code, const std::filesystem::path& installed) {
  Owned<SecStaticCodeRef> installed_code;
  if (static_code(installed, installed_code).status != errSecSuccess) return std::nullopt;
  Owned<SecRequirementRef> designated;
  if (::SecCodeCopyDesignatedRequirement(installed_code.get(), kSecCSDefaultFlags, designated.out()) != errSecSuccess) {
    return std::nullopt;
  }
  Owned<CFStringRef> text;
  if (::SecRequirementCopyString(designated.get(), kSecCSDefaultFlags, text.out()) != errSecSuccess ||
      text_of(text.get()).starts_with("cdhash ")) {
    return std::nullopt;
  }
  return validity(code, designated.get());
}

}  // namespace

SignatureFindings check_code_signature(const std::filesystem::path& bundle, const SignatureRequirements& requirements) {
  SignatureFindings findings;
  Owned<SecStaticCodeRef> code;
  if (auto made = static_code(bundle, code); made.status != errSecSuccess) {
    findings.state = made.status == errSecCSUnsigned ? SignatureState::not_signed : SignatureState::invalid;
    findings.reason = made.reason;
    return findings;
  }
  auto signature = validity(code.get(), nullptr);
  if (signature.status != errSecSuccess) {
    findings.state = signature.status == errSecCSUnsigned ? SignatureState::not_signed : SignatureState::invalid;
    findings.reason = signature.reason;
  } else {
    findings.state = SignatureState::valid;
    // The identifier alone first, so that a refusal says which of the two failed; then the
    // one requirement for identifier and team, as Apple writes it.
    auto identifier = satisfies(code.get(), identifier_requirement(requirements.identifier));
    findings.identifier_matches = identifier.status == errSecSuccess;
    findings.requirement_reason = identifier.reason;
    if (findings.identifier_matches && !requirements.team.empty()) {
      auto developer = satisfies(code.get(), developer_id_requirement(requirements.identifier, requirements.team));
      findings.team_matches = developer.status == errSecSuccess;
      findings.requirement_reason = developer.reason;
    }
  }
  if (requirements.installed) {
    if (auto installed = satisfies_installed(code.get(), *requirements.installed)) {
      findings.satisfies_installed = installed->status == errSecSuccess;
      findings.installed_reason = installed->reason;
    }
  }
  return findings;
}

}  // namespace loftwise::platform
