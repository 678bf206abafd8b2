/*
 * Turns a command name and its arguments into key files, signature files and an exit code.
 * run_signing_command hands over to one handler, which checks its arguments, stops at the first
 * error and returns through usage_error or failure; results go to standard output, problems to
 * standard error. sign and verify meet at FEED.sig: both work on the feed's bytes as
 * read_whole_file returns them, so a change of a single byte breaks the match. The rest are file
 * helpers that sign uses or that other tools can call.
 */
#include "signing_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "util/base64.hpp"
#include "util/file_replacement.hpp"

namespace loftwise::signing {
namespace {

// The program name is a string_view, which need not end in a null byte, so it is printed with an
// explicit length.
int usage_error(std::string_view program, const std::string& problem) {
  std::fprintf(stderr, "%.*s: %s\n\nUsage:\n%s", static_cast<int>(program.size()), program.data(), problem.c_str(),
               signing_usage(program).c_str());
  return exit_usage;
}

int failure(std::string_view program, const std::string& problem) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(), problem.c_str());
  return exit_failure;
}

int keygen(std::string_view program, const std::vector<std::string>& arguments) {
  if (arguments.size() != 1) return usage_error(program, "keygen takes one KEY_FILE");
  auto key = util::Ed25519PrivateKey::generate();
  if (!key) return failure(program, key.error().message);
  // The private key is on disk before the public key is printed: a failed write leaves nobody with
  // a public key whose private half is lost.
  if (auto written = key->write_new_file(arguments[0]); !written) return failure(program, written.error().message);
  std::printf("%s\n", key->public_key().to_base64().c_str());
  return exit_success;
}

int public_key(std::string_view program, const std::vector<std::string>& arguments) {
  if (arguments.size() != 1) return usage_error(program, "public-key takes one KEY_FILE");
  auto key = util::Ed25519PrivateKey::read_file(arguments[0]);
  if (!key) return failure(program, key.error().message);
  std::printf("%s\n", key->public_key().to_base64().c_str());
  return exit_success;
}

int sign(std::string_view program, const std::vector<std::string>& arguments) {
  std::string key_flag;
  std::vector<std::string> feeds;
  // --key may stand anywhere among the feeds, and the last one wins: "a --key k1 b --key k2" signs
  // a and b with k2. Any other argument counts as a feed, even one that starts with a dash.
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    if (arguments[index] == "--key") {
      if (index + 1 == arguments.size()) return usage_error(program, "--key needs a KEY_FILE");
      key_flag = arguments[++index];
    } else {
      feeds.push_back(arguments[index]);
    }
  }
  std::string key_file = signing_key_file(key_flag);
  if (key_file.empty()) return usage_error(program, "sign needs a key: --key KEY_FILE or LOFTWISE_SIGNING_KEY");
  if (feeds.empty()) return usage_error(program, "sign needs at least one FEED");
  auto key = util::Ed25519PrivateKey::read_signing_file(key_file);
  if (!key) return failure(program, key.error().message);
  // Feeds are signed in order and the first failure ends the run: if the third of four fails, the
  // first two keep their new signatures and the fourth is not touched.
  for (const std::string& feed : feeds) {
    auto bytes = read_whole_file(feed);
    if (!bytes) return failure(program, bytes.error().message);
    auto text = signature_file_text(*key, *bytes);
    if (!text) return failure(program, text.error().message);
    if (auto written = replace_file(feed + ".sig", *text); !written) return failure(program, written.error().message);
    std::printf("signed %s: %s.sig\n", feed.c_str(), feed.c_str());
  }
  return exit_success;
}

int verify(std::string_view program, const std::vector<std::string>& arguments) {
  if (arguments.size() != 2) return usage_error(program, "verify takes FEED and PUBLIC_KEY");
  const std::string& feed = arguments[0];
  auto keys = util::read_public_keys(arguments[1]);
  // A key that cannot be parsed is a wrong argument (exit code 2), while a missing or unreadable
  // file below is a failure (exit code 1).
  if (!keys) return usage_error(program, keys.error().message);
  // Without this check an empty list would skip the loop below and be reported as a signature that
  // does not match.
  if (keys->empty()) return usage_error(program, "verify needs a PUBLIC_KEY");
  auto bytes = read_whole_file(feed);
  if (!bytes) return failure(program, bytes.error().message);
  auto signature_text = read_whole_file(feed + ".sig");
  if (!signature_text) return failure(program, signature_text.error().message);
  auto signature = util::read_signature(*signature_text);
  if (!signature) return failure(program, feed + ".sig is " + signature.error().message);
  // One matching key is enough, so a feed signed with either of two keys passes.
  for (const auto& key : *keys) {
    if (util::verify_ed25519(*bytes, *signature, key)) {
      std::printf("%s: signature valid (key %s)\n", feed.c_str(), key.to_base64().c_str());
      return exit_success;
    }
  }
  return failure(program, feed + ": the signature does not match under the given public key" + (keys->size() > 1 ? "s" : ""));
}

}  // namespace

// These names repeat the ones in run_signing_command. A command added there but not here is
// refused by a caller that asks here first.
bool is_signing_command(std::string_view command) {
  return command == "keygen" || command == "public-key" || command == "sign" || command == "verify";
}

int run_signing_command(std::string_view program, std::string_view command, const std::vector<std::string>& arguments) {
  if (command == "keygen") return keygen(program, arguments);
  if (command == "public-key") return public_key(program, arguments);
  if (command == "sign") return sign(program, arguments);
  if (command == "verify") return verify(program, arguments);
  return usage_error(program, "unknown command: " + std::string(command));
}

std::string signing_usage(std::string_view program) {
  const std::string name(program);
  return "  " + name +
         " keygen KEY_FILE\n"
         "      Makes a new Ed25519 key. Writes the private key to KEY_FILE (PEM, mode 0600; an\n"
         "      existing file is never replaced) and prints the public key, the value of the build\n"
         "      setting LOFTWISE_FEED_PUBLIC_KEY.\n"
         "  " +
         name +
         " public-key KEY_FILE\n"
         "      Prints the public key of the private key in KEY_FILE.\n"
         "  " +
         name +
         " sign [--key KEY_FILE] FEED...\n"
         "      Writes FEED.sig beside each FEED: Base64 of the Ed25519 signature of its exact bytes.\n"
         "      The key comes from --key, or else from the file named by LOFTWISE_SIGNING_KEY.\n"
         "  " +
         name +
         " verify FEED PUBLIC_KEY\n"
         "      Checks FEED.sig against FEED. PUBLIC_KEY may hold two keys separated by a comma or a\n"
         "      blank, as the build setting may; a signature valid under either passes.\n";
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail("cannot read " + path.string() + ": " + std::strerror(errno));
  // Stream buffer iterators keep blanks and line breaks, which the signature covers. The extra
  // parentheses stop the line from being read as a function declaration.
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return fail("cannot read " + path.string());
  return bytes;
}

Result<std::string> signature_file_text(const util::Ed25519PrivateKey& key, std::string_view bytes) {
  auto signature = key.sign(bytes);
  if (!signature) return std::unexpected(signature.error());
  return util::encode_base64(*signature) + "\n";
}

Result<PrivateFolder> PrivateFolder::beside(const std::filesystem::path& target) {
  // For /srv/feed.json the pattern is /srv/.feed.json.XXXXXX; mkdtemp replaces the six X's inside
  // `name` itself, so the folder's path is `name` and not `pattern`.
  std::filesystem::path pattern = target.parent_path() / ("." + target.filename().string() + ".XXXXXX");
  std::string name = pattern.string();
  if (::mkdtemp(name.data()) == nullptr) {
    return fail("cannot make a folder beside " + target.string() + ": " + std::strerror(errno));
  }
  return PrivateFolder(std::filesystem::path(name));
}

PrivateFolder::~PrivateFolder() {
  // An empty path marks an object whose folder was moved to another one, which now has to remove
  // it.
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Exchange leaves the source's path empty for certain, where a plain move would leave it
// unspecified and its destructor might remove the folder.
PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
  if (this != &other) {
    // Takes over the folder held so far and removes it at the end of this block. Assigning an
    // object to itself would delete its own folder here, hence the check above.
    PrivateFolder gone(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

mode_t mode_for_new_files() {
  // umask can only be read by setting it. The release tools write their files from one
  // thread, and a file another thread made between the two calls would only come out
  // stricter, never more open.
  const mode_t mask = ::umask(077);
  ::umask(mask);
  // With a umask of 022 this gives 0644, with 077 it gives 0600.
  return 0666 & ~mask;
}

Result<> write_new_file(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (descriptor < 0) return fail("cannot write " + path.string() + ": " + std::strerror(errno));
  // The mode exactly, whatever the umask took away: the caller already applied it.
  bool written = ::fchmod(descriptor, mode) == 0;
  // One write may take fewer bytes than asked: after 4096 of 10000, the next starts at offset
  // 4096. A call interrupted by a signal is repeated, and a count of zero ends the loop as a
  // failure instead of spinning. Empty text skips the loop and leaves an empty file.
  for (std::size_t done = 0; written && done < text.size();) {
    ssize_t count = ::write(descriptor, text.data() + done, text.size() - done);
    if (count < 0 && errno == EINTR) continue;
    written = count > 0;
    if (written) done += static_cast<std::size_t>(count);
  }
  // Saved before close and remove can overwrite it, so that a failed fchmod or write is reported
  // with its own reason.
  const int saved_errno = errno;
  // The close stands first so that it runs even after a failed write; the other way round, the
  // descriptor would leak.
  written = ::close(descriptor) == 0 && written;
  if (!written) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return fail("cannot write " + path.string() + ": " + std::strerror(saved_errno));
  }
  return {};
}

Result<> replace_file(const std::filesystem::path& path, std::string_view text) {
  if (auto written = util::replace_file(path, text, mode_for_new_files()); !written) {
    return fail("cannot write " + path.string() + ": " + written.error().text());
  }
  return {};
}

std::string signing_key_file(const std::string& from_flag) {
  // An empty --key value counts as none given, and the environment decides.
  if (!from_flag.empty()) return from_flag;
  const char* from_environment = std::getenv("LOFTWISE_SIGNING_KEY");
  // A std::string must not be built from a null pointer, so an unset variable becomes empty text,
  // the same as one set to nothing.
  return from_environment != nullptr ? from_environment : "";
}

}  // namespace loftwise::signing
