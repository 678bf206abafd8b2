#pragma once
// Whether a downloaded application may replace the installed one, by what the system found
// in its code signature. Pure: the findings come from platform::check_code_signature (or a
// test's stand-in), the decision is logged and acted on by the install pipeline.
#include <string>

#include "platform/portable_code_signature.hpp"

namespace loftwise::install {

enum class SignatureVerdict {
  accepted,    // signed as required
  unchecked,   // this system has no code signatures
  tolerated,   // a build without a team, and a bundle signed by no one in particular: a Warn line
  refused,     // not installed; the reason is the system's
};

struct SignatureDecision {
  SignatureVerdict verdict = SignatureVerdict::refused;
  std::string reason;  // tolerated and refused: why
  bool operator==(const SignatureDecision&) const = default;
};

// The rules. With a team (the build's LOFTWISE_MAC_TEAM_ID), the bundle must carry a valid
// signature of the product's identifier by a Developer ID of that team. Without one, a
// signature that is there must be valid, an unsigned bundle or another identifier is
// tolerated. In every build, a bundle that does not satisfy the installed application's
// designated requirement (who signed it, under which identifier) is refused: whoever may
// replace a signed application is what that application itself says.
SignatureDecision decide_signature(const platform::SignatureFindings& findings, bool team_required);

}  // namespace loftwise::install
