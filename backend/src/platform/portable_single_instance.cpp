// The system-independent half of the single-instance guard.
#include <charconv>
#include <cstdint>
#include <cstdio>

#include "platform/single_instance.hpp"
#include "util/text.hpp"

namespace loftwise::platform {
namespace {

constexpr std::string_view launch_header = "loftwise-launch/1\n";
// In bytes: 1 << 20 is 1048576. It bounds what take_field copies for a single field.
constexpr std::size_t largest_field = 1 << 20;

// The length in front lets a field hold newlines or other bytes without escaping: "ab" becomes
// "2", a newline, then "ab".
void put_field(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += '\n';
  out += field;
}

// Reads "<decimal>\n" at the front of rest.
std::optional<std::size_t> take_number(std::string_view& rest) {
  auto end = rest.find('\n');
  // Refuses an empty number, and one of more than eight digits, so the value stays below
  // 100000000.
  if (end == std::string_view::npos || end == 0 || end > 8) return std::nullopt;
  std::size_t value = 0;
  auto [pointer, error] = std::from_chars(rest.data(), rest.data() + end, value);
  // from_chars stops at the first character that is no digit, so "12x" parses as 12 and only the
  // pointer check refuses it.
  if (error != std::errc() || pointer != rest.data() + end) return std::nullopt;
  rest.remove_prefix(end + 1);
  return value;
}

std::optional<std::string> take_field(std::string_view& rest) {
  auto size = take_number(rest);
  // substr would quietly shorten a size that runs past the end, so the size is compared with the
  // remaining bytes first.
  if (!size || *size > largest_field || *size > rest.size()) return std::nullopt;
  std::string field(rest.substr(0, *size));
  rest.remove_prefix(*size);
  return field;
}

// 64-bit FNV-1a: each byte is mixed in before the multiplication, which wraps modulo 2^64. The
// result is 16 hex digits, padded with zeros.
std::string fnv1a_hex(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char byte : text) hash = (hash ^ byte) * 1099511628211ull;
  char hex[24];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

}  // namespace

std::string encode_launch(const Launch& launch) {
  std::string out(launch_header);
  // The count covers the arguments only; the working directory follows it as an extra field, and
  // decode_launch reads in the same order.
  out += std::to_string(launch.arguments.size());
  out += '\n';
  put_field(out, launch.working_directory);
  for (const auto& argument : launch.arguments) put_field(out, argument);
  return out;
}

std::optional<Launch> decode_launch(std::string_view bytes) {
  if (!bytes.starts_with(launch_header)) return std::nullopt;
  bytes.remove_prefix(launch_header.size());
  auto count = take_number(bytes);
  if (!count || *count > 4096) return std::nullopt;
  Launch launch;
  auto directory = take_field(bytes);
  if (!directory) return std::nullopt;
  launch.working_directory = std::move(*directory);
  for (std::size_t index = 0; index < *count; ++index) {
    auto argument = take_field(bytes);
    if (!argument) return std::nullopt;
    launch.arguments.push_back(std::move(*argument));
  }
  // Bytes left over after the last counted argument make the whole message invalid.
  if (!bytes.empty()) return std::nullopt;
  return launch;
}

std::string launch_line(std::string_view product_name, const Launch& launch) {
  std::string line(product_name);
  line += ", [";
  for (std::size_t index = 0; index < launch.arguments.size(); ++index) {
    if (index > 0) line += ", ";
    line += util::quoted(launch.arguments[index]);
  }
  line += "], ";
  line += launch.working_directory;
  return line;
}

std::string single_instance_socket_name(std::string_view identifier, unsigned user_id, std::string_view session) {
  // Abstract names hold at most 107 bytes; a longer identifier is replaced by its hash.
  std::string name = "loftwise-single-instance/";
  name += identifier.size() <= 64 ? std::string(identifier) : fnv1a_hex(identifier);
  name += '/';
  name += std::to_string(user_id);
  name += '/';
  // The hash takes 16 characters however long the session's folder path is.
  name += fnv1a_hex(session);
  return name;
}

}  // namespace loftwise::platform
