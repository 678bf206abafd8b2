/*
 * Converts between raw bytes and padded Base64 text by way of 24-bit groups. Encoding packs three
 * bytes into a group and cuts it into four 6-bit indexes into the alphabet; decoding first drops
 * layout characters, then rebuilds each group through a reverse table computed at compile time.
 * Empty input gives an empty result both ways, so a decoded empty string is a success and differs
 * from nullopt.
 */
#include "util/base64.hpp"

#include <array>

namespace loftwise::util {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> make_values() {
  std::array<int, 256> values{};
  // Zero is the value of "A", so unknown bytes need a mark of their own. "=" keeps -1 too, which
  // is how decode_base64 refuses misplaced padding.
  values.fill(-1);
  for (std::size_t index = 0; index < alphabet.size(); ++index) {
    // Plain char may be signed; without the cast a byte above 127 would become a negative index,
    // here and in the lookup while decoding.
    values[static_cast<unsigned char>(alphabet[index])] = static_cast<int>(index);
  }
  return values;
}
constexpr std::array<int, 256> values = make_values();

bool is_layout(char character) { return character == ' ' || character == '\t' || character == '\r' || character == '\n'; }

}  // namespace

std::string encode_base64(std::span<const unsigned char> bytes) {
  std::string text;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    std::size_t left = bytes.size() - at;
    // Absent bytes stay zero bits: the single byte 0x4D gives the group 0x4D0000, whose first two
    // indexes are 19 and 16, so the text is "TQ==".
    unsigned group = static_cast<unsigned>(bytes[at]) << 16;
    if (left > 1) group |= static_cast<unsigned>(bytes[at + 1]) << 8;
    if (left > 2) group |= static_cast<unsigned>(bytes[at + 2]);
    text += alphabet[(group >> 18) & 63];
    text += alphabet[(group >> 12) & 63];
    text += left > 1 ? alphabet[(group >> 6) & 63] : '=';
    text += left > 2 ? alphabet[group & 63] : '=';
  }
  return text;
}

std::optional<std::string> decode_base64(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char character : text) {
    if (!is_layout(character)) compact += character;
  }
  if (compact.size() % 4 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(compact.size() / 4 * 3);
  for (std::size_t at = 0; at < compact.size(); at += 4) {
    bool last_group = at + 4 == compact.size();
    std::size_t padding = 0;
    // "TQ==" has padding 2 and yields one byte. In "A===" the padding is also 2, so the "=" in
    // second place is looked up and refused.
    if (last_group && compact[at + 3] == '=') padding = compact[at + 2] == '=' ? 2 : 1;
    unsigned group = 0;
    for (std::size_t offset = 0; offset < 4; ++offset) {
      int value = offset < 4 - padding ? values[static_cast<unsigned char>(compact[at + offset])] : 0;
      if (value < 0) return std::nullopt;  // outside the alphabet, or "=" before the end
      group = (group << 6) | static_cast<unsigned>(value);
    }
    // Bits that the padding cuts off must be zero, or two texts would spell the same bytes.
    if ((padding == 1 && (group & 0xff) != 0) || (padding == 2 && (group & 0xffff) != 0)) return std::nullopt;
    bytes += static_cast<char>((group >> 16) & 0xff);
    if (padding < 2) bytes += static_cast<char>((group >> 8) & 0xff);
    if (padding < 1) bytes += static_cast<char>(group & 0xff);
  }
  return bytes;
}

}  // namespace loftwise::util
