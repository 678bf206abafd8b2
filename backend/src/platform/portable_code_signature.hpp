#pragma once
// Apple's code signature of a downloaded application bundle, checked before it replaces the
// installed one. The installer downloads with its own HTTP client, so the archive carries no
// quarantine flag and Gatekeeper never looks at what we put in the applications folder: this
// check is the only one. Reading a signature is per system (macos_code_signature.cpp; Linux
// has none); what is asked of it and the requirement texts are here, tested everywhere.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace loftwise::platform {

// What a downloaded bundle is checked against.
struct SignatureRequirements {
  std::string identifier;  // the bundle identifier the application is signed as
  std::string team;        // the maker's Developer ID team; empty when the build names none
  // The application it is to replace, when one is installed: a signed one names, in its
  // designated requirement, who may replace it.
  std::optional<std::filesystem::path> installed;
};

enum class SignatureState {
  unavailable,  // this system has no code signatures to check
  not_signed,   // the bundle carries no signature at all
  invalid,      // a signature is there, and broken: a file changed, added or lost after signing
  valid,
};

// What the system found, with its own words for each thing that did not hold.
struct SignatureFindings {
  SignatureState state = SignatureState::unavailable;
  std::string reason;  // not_signed, invalid: the system's reason
  // For a valid signature: whether it is signed as the requirement's identifier, and (when a
  // team is asked for and the identifier holds) whether Apple's Developer ID requirement
  // with identifier and team holds; the system's reason for the first that does not.
  bool identifier_matches = false;
  bool team_matches = false;
  std::string requirement_reason;
  // Whether the bundle satisfies the installed application's designated requirement;
  // nothing when no application is installed or it is not signed by a maker (unsigned, or
  // signed ad hoc: a requirement that only that very build satisfies).
  std::optional<bool> satisfies_installed;
  std::string installed_reason;
};

// The requirement language's string literal: in double quotes, with '"' and '\' escaped, so
// that no identifier can add a clause of its own, and a team that begins with a digit
// (unquoted, a number) stays a string.
std::string requirement_string(std::string_view text);

// `identifier "<identifier>"`
std::string identifier_requirement(std::string_view identifier);

// Apple's Developer ID form: `anchor apple generic and identifier "<identifier>" and
// certificate leaf[subject.OU] = "<team>"`.
std::string developer_id_requirement(std::string_view identifier, std::string_view team);

}  // namespace loftwise::platform
