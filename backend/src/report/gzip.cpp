/*
 * Compresses bytes in memory into one gzip member with zlib. The file variant opens and checks the
 * path, reads the whole content and hands it to the same compressor. Error returns first release
 * the stream or descriptor they hold.
 */
#include "report/gzip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

namespace loftwise::report {
namespace {

constexpr int compression_level = 6;
constexpr int gzip_window_bits = 15 + 16;  // 15-bit window, wrapped as gzip rather than zlib
constexpr int default_memory_level = 8;
constexpr int operating_system_unknown = 255;

}  // namespace

Result<std::vector<std::uint8_t>> compress_to_gzip(std::span<const std::uint8_t> content) {
  z_stream stream{};
  if (deflateInit2(&stream, compression_level, Z_DEFLATED, gzip_window_bits, default_memory_level, Z_DEFAULT_STRATEGY) != Z_OK) {
    return fail("gzip: cannot start the compressor");
  }
  // zlib writes os = 3 (Unix) unless told otherwise; a zeroed header with os = 255 gives
  // exactly 1F 8B 08 00 00000000 00 FF.
  gz_header header{};
  header.os = operating_system_unknown;
  // zlib keeps the pointer and reads the header during deflate, so it must stay alive until then.
  if (deflateSetHeader(&stream, &header) != Z_OK) {
    deflateEnd(&stream);
    return fail("gzip: cannot set the header");
  }

  // avail_in is a uInt; a larger size would be cut by the cast below and only part of the content
  // compressed.
  if (content.size() > std::numeric_limits<uInt>::max()) {
    deflateEnd(&stream);
    return fail("gzip: file too large");
  }
  // Asked after deflateSetHeader, because the bound takes the stream's gzip header into account.
  std::vector<std::uint8_t> compressed(deflateBound(&stream, static_cast<uLong>(content.size())));
  stream.next_in = const_cast<Bytef*>(content.data());
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = compressed.data();
  stream.avail_out = static_cast<uInt>(compressed.size());
  // deflateBound covers the gzip wrapper, so one Z_FINISH call normally completes the
  // member; growing the buffer only guards against a bound that fell short.
  int status = deflate(&stream, Z_FINISH);
  while (status == Z_OK || (status == Z_BUF_ERROR && stream.avail_out == 0)) {
    // Counted before the resize, which may move the buffer, so next_out has to be set again. A
    // full buffer of 100 bytes becomes 200, with writing resumed at offset 100.
    auto used = compressed.size() - stream.avail_out;
    compressed.resize(compressed.size() * 2);
    stream.next_out = compressed.data() + used;
    stream.avail_out = static_cast<uInt>(compressed.size() - used);
    status = deflate(&stream, Z_FINISH);
  }
  auto written = compressed.size() - stream.avail_out;
  deflateEnd(&stream);
  // Only Z_STREAM_END means that the closing CRC-32 and length were written too.
  if (status != Z_STREAM_END) return fail("gzip: compression failed");
  compressed.resize(written);
  return compressed;
}

Result<std::vector<std::uint8_t>> compress_file_to_bytes(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the check below
  // then refuses it.
  int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (descriptor < 0) return fail(std::string(std::strerror(errno)) + ": " + path.string());
  struct stat status {};
  // Asks about the open descriptor rather than the path, so the answer holds for the very file
  // that is read.
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(descriptor);
    return fail("not a regular file: " + path.string());
  }
  std::vector<std::uint8_t> content;
  std::uint8_t block[64 * 1024];
  while (true) {
    ssize_t count = ::read(descriptor, block, sizeof(block));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      ::close(descriptor);
      return fail("cannot read " + path.string());
    }
    if (count == 0) break;
    content.insert(content.end(), block, block + count);
  }
  ::close(descriptor);
  return compress_to_gzip(content);
}

}  // namespace loftwise::report
