#pragma once
// The problem report carries the installer log as one gzip member. The header is fixed
// (no name, no time stamp, operating system "unknown") so that the same log always gives
// the same bytes, whatever machine made them.
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "util/error.hpp"

namespace loftwise::report {

// One gzip member (header 1F 8B 08 00 00 00 00 00 00 FF, deflate level 6, CRC-32 and length).
Result<std::vector<std::uint8_t>> compress_to_gzip(std::span<const std::uint8_t> content);

// The whole file, read into memory and compressed as above; an open or read error is returned.
// A link at the path is not followed, and only a regular file is read: what goes out with a
// problem report is the installer's own log, never a file a planted link points to.
Result<std::vector<std::uint8_t>> compress_file_to_bytes(const std::filesystem::path& path);

}  // namespace loftwise::report
