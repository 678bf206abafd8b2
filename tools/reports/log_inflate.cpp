#include "reports/log_inflate.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace loftwise::reports {
namespace {

constexpr unsigned char gzip_header_crc_flag = 0x02;

struct FreeDecompressor {
  void operator()(libdeflate_decompressor* decompressor) const { libdeflate_free_decompressor(decompressor); }
};

bool only_padding(std::string_view rest) {
  return std::all_of(rest.begin(), rest.end(), [](char byte) { return byte == 0; });
}

// The size the last member names in its trailer (modulo 4 GiB, and only a hint: the sender
// writes it), read so that the output is allocated once for an honest log.
std::size_t named_size(std::string_view compressed) {
  if (compressed.size() < 18) return 0;
  std::size_t size = 0;
  for (std::size_t index = 0; index < 4; ++index)
    size |= std::size_t{static_cast<unsigned char>(compressed[compressed.size() - 1 - index])} << (8 * (3 - index));
  return size;
}

enum class Quick { inflated, too_large, undecided };

// Inflating is most of a report's cost: libdeflate inflates a whole member in one call, two
// to three times as fast as zlib's stream, and checks its CRC-32 and length as zlib does. It
// decides a well-formed log and one past the limit; anything else (a damaged or cut stream,
// a header checksum, which libdeflate skips where zlib checks it) is left to zlib, whose
// answer and refusal texts stand. The output grows only up to one byte past the limit, and
// its pages are touched only as bytes are really produced.
Quick inflate_quickly(std::string_view compressed, std::size_t largest, std::string& output) {
  std::unique_ptr<libdeflate_decompressor, FreeDecompressor> decompressor(libdeflate_alloc_decompressor());
  if (!decompressor) return Quick::undecided;
  const std::size_t named = named_size(compressed);
  std::size_t capacity = named > 0
                             ? std::min(largest + 1, named)
                             : std::min(largest + 1, std::clamp<std::size_t>(compressed.size() * 8, 65536, std::size_t{4} << 20));
  std::size_t produced = 0;
  std::size_t at = 0;
  for (;;) {
    if (compressed.size() - at < 4 || (static_cast<unsigned char>(compressed[at + 3]) & gzip_header_crc_flag) != 0)
      return Quick::undecided;
    libdeflate_result result = LIBDEFLATE_BAD_DATA;
    std::size_t used = 0;
    std::size_t made = 0;
    output.resize_and_overwrite(capacity, [&](char* data, std::size_t size) {
      result = libdeflate_gzip_decompress_ex(decompressor.get(), compressed.data() + at, compressed.size() - at, data + produced,
                                             size - produced, &used, &made);
      return produced + (result == LIBDEFLATE_SUCCESS ? made : 0);
    });
    if (result == LIBDEFLATE_INSUFFICIENT_SPACE) {
      if (capacity > largest) return Quick::too_large;
      // Another member follows, or the trailer's size was wrong: room for more, and the
      // member again.
      capacity = std::min(largest + 1, std::max(capacity * 2, produced + 65536));
      continue;
    }
    if (result != LIBDEFLATE_SUCCESS) return Quick::undecided;
    produced += made;
    at += used;
    if (produced > largest) return Quick::too_large;
    // Several members are one gzip file (RFC 1952); trailing zero bytes are padding.
    if (only_padding(compressed.substr(at))) break;
  }
  output.resize(produced);
  return Quick::inflated;
}

}  // namespace

Result<std::string> inflate_log(std::string_view compressed, const InflateLimits& limits) {
  if (compressed.size() < 2 || static_cast<unsigned char>(compressed[0]) != 0x1F ||
      static_cast<unsigned char>(compressed[1]) != 0x8B) {
    return fail("not gzip data");
  }
  // Whichever limit is lower applies; the ratio is taken against what was received.
  const bool ratio_binds = compressed.size() < limits.largest_output / limits.largest_ratio;
  const std::size_t largest = ratio_binds ? compressed.size() * limits.largest_ratio : limits.largest_output;
  auto too_large = [&] {
    return fail(ratio_binds ? "the log inflates by more than 1:" + std::to_string(limits.largest_ratio)
                            : "the log inflates past " + std::to_string(limits.largest_output >> 20) + " MiB");
  };

  {
    std::string output;
    switch (inflate_quickly(compressed, largest, output)) {
      case Quick::inflated: return output;
      case Quick::too_large: return too_large();
      case Quick::undecided: break;
    }
  }

  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return fail("no inflater");
  struct End {
    z_stream* stream;
    ~End() { inflateEnd(stream); }
  } end{&stream};

  // Inflated straight into the text, which grows as needed up to one byte past the limit (so
  // that passing it shows). Installer logs compress about 5 to 10 times: room for that up
  // front, but never more than 4 MiB before the bytes are really there.
  const std::size_t expected = std::clamp<std::size_t>(compressed.size() * 8, 65536, std::size_t{4} << 20);
  std::string output(std::min(largest + 1, expected), '\0');
  std::size_t produced = 0;
  // zlib reads through a non-const pointer but never writes the input.
  stream.next_in =
      reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  stream.avail_in = static_cast<uInt>(compressed.size());
  for (;;) {
    if (produced == output.size()) output.resize(std::min(largest + 1, output.size() * 2));
    stream.next_out = reinterpret_cast<Bytef*>(output.data() + produced);
    stream.avail_out = static_cast<uInt>(output.size() - produced);
    int status = inflate(&stream, Z_NO_FLUSH);
    produced = output.size() - stream.avail_out;
    if (produced > largest) return too_large();
    if (status == Z_STREAM_END) {
      // Several members are one gzip file (RFC 1952); trailing zero bytes are padding.
      if (stream.avail_in == 0 ||
          std::all_of(stream.next_in, stream.next_in + stream.avail_in, [](Bytef byte) { return byte == 0; })) {
        output.resize(produced);
        return output;
      }
      if (inflateReset(&stream) != Z_OK) return fail("not gzip data");
      continue;
    }
    if (status == Z_BUF_ERROR && stream.avail_in == 0) return fail("the log is cut short");
    if (status != Z_OK && status != Z_BUF_ERROR) return fail("not gzip data");
  }
}

}  // namespace loftwise::reports
