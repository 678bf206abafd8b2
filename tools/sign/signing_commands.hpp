#pragma once
// The release key commands (keygen, public-key, sign, verify), shared by loftwise-sign, which
// builds before the installer's core because the demo's key is made with it, and by
// loftwise-release, which offers the same commands with the same flags, files and outputs.
// Needs nothing of the installer but util/'s key code.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/ed25519.hpp"
#include "util/error.hpp"

namespace loftwise::signing {

inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;

// True for the four commands run_signing_command knows.
bool is_signing_command(std::string_view command);

// Runs one of the four commands with the arguments after its name; `program` starts every
// message on standard error. Exit codes: 0 done, 1 failed, 2 wrong usage.
int run_signing_command(std::string_view program, std::string_view command, const std::vector<std::string>& arguments);

// The usage of the four commands, each line naming `program`.
std::string signing_usage(std::string_view program);

Result<std::string> read_whole_file(const std::filesystem::path& path);

// What a FEED.sig holds: Base64 of the signature of exactly `bytes`, and a line break.
Result<std::string> signature_file_text(const util::Ed25519PrivateKey& key, std::string_view bytes);

// Writes `text` beside `path` and renames it over `path`, so a reader never sees half a file.
Result<> replace_file(const std::filesystem::path& path, std::string_view text);

// The key named by --key, or else by LOFTWISE_SIGNING_KEY; empty when neither names one.
std::string signing_key_file(const std::string& from_flag);

}  // namespace loftwise::signing
