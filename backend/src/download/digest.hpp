#pragma once
// Digests of files on disk, to compare a downloaded file with the digest its feed announces.
// The file is read sequentially in blocks of 8192 bytes; it is never held in memory whole.
#include <filesystem>
#include <string>

#include "util/error.hpp"

namespace loftwise::util {

// MD5 of the file: 32 lower-case hexadecimal characters, or 24 characters of padded
// standard Base64 when `to_base64`. Fails with the file system's error text.
Result<std::string> calc_md5(const std::filesystem::path& path, bool to_base64);

// SHA-512 of the file: 128 lower-case hexadecimal characters, or 88 characters of padded
// standard Base64 when `to_base64`. Fails with the file system's error text.
Result<std::string> calc_sha512(const std::filesystem::path& path, bool to_base64);

}  // namespace loftwise::util
