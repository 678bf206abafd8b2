// loftwise-sign: makes release keys and signs release feeds for installers built with the
// setting LOFTWISE_FEED_PUBLIC_KEY. A signature is Base64 of the 64-byte Ed25519 signature of
// the feed's exact bytes, written beside the feed as FEED.sig, where the installer looks.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "util/base64.hpp"
#include "util/ed25519.hpp"

namespace {

using namespace loftwise;

constexpr int exit_success = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

constexpr const char* usage_text =
    "Usage:\n"
    "  loftwise-sign keygen KEY_FILE\n"
    "      Makes a new Ed25519 key. Writes the private key to KEY_FILE (PEM, mode 0600; an\n"
    "      existing file is never replaced) and prints the public key, the value of the build\n"
    "      setting LOFTWISE_FEED_PUBLIC_KEY.\n"
    "  loftwise-sign public-key KEY_FILE\n"
    "      Prints the public key of the private key in KEY_FILE.\n"
    "  loftwise-sign sign [--key KEY_FILE] FEED...\n"
    "      Writes FEED.sig beside each FEED: Base64 of the Ed25519 signature of its exact bytes.\n"
    "      The key comes from --key, or else from the file named by LOFTWISE_SIGNING_KEY.\n"
    "  loftwise-sign verify FEED PUBLIC_KEY\n"
    "      Checks FEED.sig against FEED. PUBLIC_KEY may hold two keys separated by a comma or a\n"
    "      blank, as the build setting may; a signature valid under either passes.\n\n"
    "Exit codes: 0 done (verify: the signature is valid); 1 failed (verify: the signature is\n"
    "missing, unreadable or wrong); 2 wrong usage.\n";

int usage_error(const std::string& problem) {
  std::fprintf(stderr, "loftwise-sign: %s\n\n%s", problem.c_str(), usage_text);
  return exit_usage;
}

int failure(const std::string& problem) {
  std::fprintf(stderr, "loftwise-sign: %s\n", problem.c_str());
  return exit_failure;
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail("cannot read " + path.string() + ": " + std::strerror(errno));
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return fail("cannot read " + path.string());
  return bytes;
}

// Written next to the file and renamed over the old signature, so a reader never sees half.
Result<> write_signature_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::path partial = path;
  partial += ".partial";
  {
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    file << text;
    file.flush();
    if (!file) return fail("cannot write " + partial.string() + ": " + std::strerror(errno));
  }
  std::error_code error;
  std::filesystem::rename(partial, path, error);
  if (error) return fail("cannot write " + path.string() + ": " + error.message());
  return {};
}

int keygen(const std::vector<std::string>& arguments) {
  if (arguments.size() != 1) return usage_error("keygen takes one KEY_FILE");
  auto key = util::Ed25519PrivateKey::generate();
  if (!key) return failure(key.error().message);
  if (auto written = key->write_new_file(arguments[0]); !written) return failure(written.error().message);
  std::printf("%s\n", key->public_key().to_base64().c_str());
  return exit_success;
}

int public_key(const std::vector<std::string>& arguments) {
  if (arguments.size() != 1) return usage_error("public-key takes one KEY_FILE");
  auto key = util::Ed25519PrivateKey::read_file(arguments[0]);
  if (!key) return failure(key.error().message);
  std::printf("%s\n", key->public_key().to_base64().c_str());
  return exit_success;
}

int sign(const std::vector<std::string>& arguments) {
  std::string key_file;
  std::vector<std::string> feeds;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    if (arguments[index] == "--key") {
      if (index + 1 == arguments.size()) return usage_error("--key needs a KEY_FILE");
      key_file = arguments[++index];
    } else {
      feeds.push_back(arguments[index]);
    }
  }
  if (key_file.empty()) {
    const char* from_environment = std::getenv("LOFTWISE_SIGNING_KEY");
    if (from_environment != nullptr) key_file = from_environment;
  }
  if (key_file.empty()) return usage_error("sign needs a key: --key KEY_FILE or LOFTWISE_SIGNING_KEY");
  if (feeds.empty()) return usage_error("sign needs at least one FEED");
  auto key = util::Ed25519PrivateKey::read_file(key_file);
  if (!key) return failure(key.error().message);
  for (const std::string& feed : feeds) {
    auto bytes = read_whole_file(feed);
    if (!bytes) return failure(bytes.error().message);
    auto signature = key->sign(*bytes);
    if (!signature) return failure(signature.error().message);
    if (auto written = write_signature_file(feed + ".sig", util::encode_base64(*signature) + "\n"); !written) {
      return failure(written.error().message);
    }
    std::printf("signed %s: %s.sig\n", feed.c_str(), feed.c_str());
  }
  return exit_success;
}

int verify(const std::vector<std::string>& arguments) {
  if (arguments.size() != 2) return usage_error("verify takes FEED and PUBLIC_KEY");
  const std::string& feed = arguments[0];
  auto keys = util::read_public_keys(arguments[1]);
  if (!keys) return usage_error(keys.error().message);
  if (keys->empty()) return usage_error("verify needs a PUBLIC_KEY");
  auto bytes = read_whole_file(feed);
  if (!bytes) return failure(bytes.error().message);
  auto signature_text = read_whole_file(feed + ".sig");
  if (!signature_text) return failure(signature_text.error().message);
  auto signature = util::read_signature(*signature_text);
  if (!signature) return failure(feed + ".sig is " + signature.error().message);
  for (const auto& key : *keys) {
    if (util::verify_ed25519(*bytes, *signature, key)) {
      std::printf("%s: signature valid (key %s)\n", feed.c_str(), key.to_base64().c_str());
      return exit_success;
    }
  }
  return failure(feed + ": the signature does not match under the given public key" + (keys->size() > 1 ? "s" : ""));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) return usage_error("no command");
  std::string command = arguments.front();
  arguments.erase(arguments.begin());
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(usage_text, stdout);
    return exit_success;
  }
  if (command == "keygen") return keygen(arguments);
  if (command == "public-key") return public_key(arguments);
  if (command == "sign") return sign(arguments);
  if (command == "verify") return verify(arguments);
  return usage_error("unknown command: " + command);
}
