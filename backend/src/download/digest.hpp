#pragma once
// Digests of files on disk, to compare a downloaded file with the digest its feed announces.
// The file is read sequentially in blocks of 8192 bytes; it is never held in memory whole.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace loftwise::util {

// MD5 of the file: 32 lower-case hexadecimal characters, or 24 characters of padded
// standard Base64 when `to_base64`. Fails with the file system's error text.
Result<std::string> calc_md5(const std::filesystem::path& path, bool to_base64);

// SHA-512 of the file: 128 lower-case hexadecimal characters, or 88 characters of padded
// standard Base64 when `to_base64`. Fails with the file system's error text.
Result<std::string> calc_sha512(const std::filesystem::path& path, bool to_base64);

// Every digest a release names for one file, from a single sequential read in large blocks
// (a vendor's archives run to gigabytes, and each read is a system call): the MD5 in
// lower-case hexadecimal and the SHA-512 in padded Base64 when asked for, and the byte count
// read, so size and digests describe the same bytes. Memory stays at one block.
struct FileDigests {
  std::uint64_t size = 0;
  std::optional<std::string> md5_hex;
  std::optional<std::string> sha512_base64;
};
Result<FileDigests> compute_file_digests(const std::filesystem::path& path, bool md5, bool sha512);

}  // namespace loftwise::util
