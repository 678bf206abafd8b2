// Whether a downloaded application may replace the installed one, by its code signature:
// every build (team named or not), installed application signed or not, new bundle
// unsigned, invalid, of another team, of another identifier, or valid.
#include <gtest/gtest.h>

#include <string>

#include "install/signature_rules.hpp"

namespace loftwise::install {
namespace {

using platform::SignatureFindings;
using platform::SignatureState;

enum class NewBundle { not_signed, invalid, wrong_team, wrong_identifier, valid };

// What the system would find: a bundle of another team or identifier fails the installed
// application's designated requirement too, when that one is signed.
SignatureFindings found(NewBundle bundle, bool installed_signed) {
  SignatureFindings findings;
  findings.state = bundle == NewBundle::not_signed ? SignatureState::not_signed
                   : bundle == NewBundle::invalid  ? SignatureState::invalid
                                                   : SignatureState::valid;
  if (bundle == NewBundle::not_signed) findings.reason = "code object is not signed at all";
  if (bundle == NewBundle::invalid) findings.reason = "a sealed resource is missing or invalid";
  findings.identifier_matches = bundle == NewBundle::valid || bundle == NewBundle::wrong_team;
  findings.team_matches = bundle == NewBundle::valid;
  if (!findings.team_matches) findings.requirement_reason = "code failed to satisfy specified code requirement(s)";
  if (installed_signed) {
    findings.satisfies_installed = bundle == NewBundle::valid;
    if (bundle != NewBundle::valid) findings.installed_reason = "code failed to satisfy specified code requirement(s)";
  }
  return findings;
}

TEST(SignatureRules, EveryBuildInstalledAndNewBundle) {
  using enum NewBundle;
  using enum SignatureVerdict;
  struct Case {
    bool team;
    bool installed_signed;
    NewBundle bundle;
    SignatureVerdict verdict;
    std::string reason;
  };
  const std::string requirement_failed = "code failed to satisfy specified code requirement(s)";
  const Case cases[] = {
      // A team named: only the maker's signature, as that identifier, goes in.
      {true, false, not_signed, refused, "the application is not signed: code object is not signed at all"},
      {true, false, invalid, refused, "the application's signature is invalid: a sealed resource is missing or invalid"},
      {true, false, wrong_team, refused, "the application is not signed by the maker's team: " + requirement_failed},
      {true, false, wrong_identifier, refused, "the application is signed as another application: " + requirement_failed},
      {true, false, valid, accepted, ""},
      {true, true, not_signed, refused, "the application is not signed: code object is not signed at all"},
      {true, true, invalid, refused, "the application's signature is invalid: a sealed resource is missing or invalid"},
      {true, true, wrong_team, refused, "the application is not signed by the maker's team: " + requirement_failed},
      {true, true, wrong_identifier, refused, "the application is signed as another application: " + requirement_failed},
      {true, true, valid, accepted, ""},
      // No team: a signature that is there must hold; an unsigned bundle is tolerated.
      {false, false, not_signed, tolerated, "the application is not signed: code object is not signed at all"},
      {false, false, invalid, refused, "the application's signature is invalid: a sealed resource is missing or invalid"},
      {false, false, wrong_team, accepted, ""},
      {false, false, wrong_identifier, tolerated, "the application is signed as another application: " + requirement_failed},
      {false, false, valid, accepted, ""},
      // ... and a signed installed application decides who may replace it.
      {false, true, not_signed, refused,
       "the application is not signed, and the installed one is: code object is not signed at all"},
      {false, true, invalid, refused, "the application's signature is invalid: a sealed resource is missing or invalid"},
      {false, true, wrong_team, refused,
       "the application does not satisfy the installed one's designated requirement: " + requirement_failed},
      {false, true, wrong_identifier, refused,
       "the application does not satisfy the installed one's designated requirement: " + requirement_failed},
      {false, true, valid, accepted, ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(::testing::Message() << "team " << test.team << ", installed signed " << test.installed_signed << ", new bundle "
                                      << static_cast<int>(test.bundle));
    EXPECT_EQ(decide_signature(found(test.bundle, test.installed_signed), test.team),
              (SignatureDecision{test.verdict, test.reason}));
  }
}

TEST(SignatureRules, SystemWithoutSignaturesLetsEveryBuildGoOn) {
  for (bool team : {true, false}) {
    EXPECT_EQ(decide_signature(SignatureFindings{}, team), (SignatureDecision{SignatureVerdict::unchecked, ""}));
  }
}

TEST(SignatureRules, ReasonMissingLeavesOurWordsAlone) {
  SignatureFindings findings;
  findings.state = SignatureState::invalid;
  EXPECT_EQ(decide_signature(findings, false).reason, "the application's signature is invalid");
}

}  // namespace
}  // namespace loftwise::install
