#include "reports/log_inflate.hpp"

#include <zlib.h>

#include <algorithm>

namespace loftwise::reports {

Result<std::string> inflate_log(std::string_view compressed, const InflateLimits& limits) {
  if (compressed.size() < 2 || static_cast<unsigned char>(compressed[0]) != 0x1F ||
      static_cast<unsigned char>(compressed[1]) != 0x8B) {
    return fail("not gzip data");
  }
  // Whichever limit is lower applies; the ratio is taken against what was received.
  const bool ratio_binds = compressed.size() < limits.largest_output / limits.largest_ratio;
  const std::size_t largest = ratio_binds ? compressed.size() * limits.largest_ratio : limits.largest_output;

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
    if (produced > largest) {
      return fail(ratio_binds ? "the log inflates by more than 1:" + std::to_string(limits.largest_ratio)
                              : "the log inflates past " + std::to_string(limits.largest_output >> 20) + " MiB");
    }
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
