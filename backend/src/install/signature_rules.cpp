/*
 * Turns the findings on a bundle's signature into one verdict through a chain of early returns, so
 * the order of the tests settles both the verdict and the reason given. Refusals come before the
 * tolerated case they overlap with, and acceptance is what remains at the end. Nothing is kept
 * between calls.
 */
#include "install/signature_rules.hpp"

namespace loftwise::install {
namespace {

SignatureDecision refused(const std::string& what, const std::string& reason) {
  return {SignatureVerdict::refused, reason.empty() ? what : what + ": " + reason};
}

}  // namespace

SignatureDecision decide_signature(const platform::SignatureFindings& findings, bool team_required) {
  using platform::SignatureState;
  if (findings.state == SignatureState::unavailable) return {SignatureVerdict::unchecked, ""};
  // The installed application's own requirement first: it holds in every build, and the
  // signature's state only says why it failed.
  const bool fails_installed = findings.satisfies_installed == false;
  if (findings.state == SignatureState::not_signed) {
    if (team_required) return refused("the application is not signed", findings.reason);
    if (fails_installed) return refused("the application is not signed, and the installed one is", findings.reason);
    return {SignatureVerdict::tolerated, "the application is not signed: " + findings.reason};
  }
  if (findings.state == SignatureState::invalid) return refused("the application's signature is invalid", findings.reason);
  // From here on the signature is neither missing nor invalid; what is left to settle is whose it
  // is.
  if (!findings.identifier_matches && team_required) {
    return refused("the application is signed as another application", findings.requirement_reason);
  }
  if (team_required && !findings.team_matches) {
    return refused("the application is not signed by the maker's team", findings.requirement_reason);
  }
  // Must stay ahead of the tolerated case below: without a team, another identifier that also
  // fails the installed requirement has to be refused.
  if (fails_installed) {
    return refused("the application does not satisfy the installed one's designated requirement", findings.installed_reason);
  }
  // Only builds without a team get here with a mismatch, as the same mismatch was refused above
  // when a team is required.
  if (!findings.identifier_matches) {
    return {SignatureVerdict::tolerated, "the application is signed as another application: " + findings.requirement_reason};
  }
  return {SignatureVerdict::accepted, ""};
}

}  // namespace loftwise::install
