/*
 * Carries out the two exchanges of a problem report: a GET that asks the report endpoint for an
 * upload address, and a multipart POST that sends the compressed installer log to an address. No
 * state links the two, so the address that get_bug_report_config returns has to be passed to
 * report_error_to_server as its report_url. Both derive the same installer identifier from the
 * application id, build their own client and hand failures back through Result. The helpers for
 * hex, escaping and boundaries turn arbitrary bytes and names into text that fits a header, a
 * query or a form body.
 */
#include "report/problem_report.hpp"

#include <openssl/rand.h>

#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <vector>

#include "util/build_settings.hpp"
#include "net/http_client.hpp"
#include "platform/platform.hpp"
#include "report/gzip.hpp"
#include "util/logging.hpp"
#include "util/text.hpp"

namespace loftwise::report {
namespace {

// Opens the log lines and errors for an oversized answer, a bad status or unusable content. Errors
// of the client and the transfer are passed on without it.
constexpr std::string_view config_failure = "Failed to get bug report config";
// Compared for equality, so 1 and 3 are both refused, even beside a usable address.
constexpr std::uint32_t accepted_config_version = 2;

// "com.example.app" gives "com.example.app.installer". The same text serves as query value, log
// folder key, form field and upload file name, so a change here also moves the place where the log
// is looked for.
std::string installer_identifier_for(std::string_view app_id) { return std::string(app_id) + ".installer"; }

std::string report_server_of(const ReportExchangeSettings& settings) {
  return settings.report_server.empty() ? std::string(loftwise::settings::report_server) : settings.report_server;
}

// The client of both exchanges, built afresh for each.
Result<net::HttpClient> report_client(const ExchangeTimeouts& timeouts) {
  net::HttpClientSettings client;
  client.connect_timeout = timeouts.connect;
  client.read_timeout = timeouts.read;
  client.choose_proxy_from_environment = false;
  client.send_user_agent = false;
  return net::create_http_client(client);
}

// High half first, two digits for each byte with zeros kept: 0x0A gives "0a". random_uuid cuts the
// result at fixed offsets and depends on this.
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (auto byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
  }
  return text;
}

// A part's name or file name inside the quotes of Content-Disposition, escaped the way
// browsers do, so that a quote or a line break in a product name cannot end the header.
std::string quoted_header_value(std::string_view value) {
  std::string escaped;
  for (char character : value) {
    switch (character) {
      case '"': escaped += "%22"; break;
      case '\r': escaped += "%0D"; break;
      case '\n': escaped += "%0A"; break;
      // Everything else passes unchanged, a percent sign and non-ASCII bytes included.
      default: escaped += character;
    }
  }
  return escaped;
}

// The content is written raw, without escaping; the choice of boundary is what keeps it apart from
// the next part.
struct FormPart {
  std::string name;
  std::string content;
  std::optional<std::string> file_name;  // present for a file part
};

// The content type names the boundary used inside the body, so the two must be sent together.
struct MultipartBody {
  std::string content_type;
  std::string body;
};

// multipart/form-data with the parts in the given order. A file part carries its file name
// and deliberately no Content-Type line of its own.
Result<MultipartBody> build_multipart_body(const std::vector<FormPart>& parts) {
  std::string boundary;
  // A receiver would end a part wherever the boundary turned up in its content, so a colliding one
  // is drawn again. 16 random bytes become 32 hex digits, which makes 41 characters with the
  // prefix.
  for (;;) {
    std::array<std::uint8_t, 16> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) return fail("no random bytes for a boundary");
    boundary = "loftwise-" + to_hex(random);
    bool collides = false;
    for (const auto& part : parts) collides = collides || part.content.find(boundary) != std::string::npos;
    if (!collides) break;
  }
  MultipartBody result;
  result.content_type = "multipart/form-data; boundary=" + boundary;
  for (const auto& part : parts) {
    result.body += "--" + boundary + "\r\n";
    result.body += "Content-Disposition: form-data; name=\"" + quoted_header_value(part.name) + "\"";
    if (part.file_name) result.body += "; filename=\"" + quoted_header_value(*part.file_name) + "\"";
    // The empty line ends the part's headers. The line break written after the content belongs to
    // the next delimiter, so the content itself arrives unaltered.
    result.body += "\r\n\r\n";
    result.body += part.content;
    result.body += "\r\n";
  }
  result.body += "--" + boundary + "--\r\n";
  return result;
}

}  // namespace

// Works on bytes, not characters: "b +é" in UTF-8 gives "b+%2B%C3%A9".
std::string form_encode(std::string_view value) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string encoded;
  // Unsigned matters: where char is signed, a byte above 0x7F would be negative and the shift
  // below would index in front of the digits.
  for (unsigned char character : value) {
    bool kept = (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
                (character >= '0' && character <= '9') || character == '*' || character == '-' || character == '.' ||
                character == '_';
    if (kept) {
      encoded += static_cast<char>(character);
    } else if (character == ' ') {
      encoded += '+';
    } else {
      encoded += '%';
      encoded += digits[character >> 4];
      encoded += digits[character & 0x0F];
    }
  }
  return encoded;
}

// Checks syntax first, then repeated keys, then the shape and type of the fields, and returns the
// first failure. Whether the version is the accepted one and the address non-empty is left to
// get_bug_report_config.
Result<BugReportConfig> parse_bug_report_config(std::string_view body) {
  // nlohmann keeps the last of two equal keys without a word; the callback sees every key
  // and keeps one set of names per object that is still open.
  std::vector<std::set<std::string>> open_objects;
  // Holds the first repeated key only. Parsing goes on after it, so a later syntax error is
  // reported in its place.
  std::optional<std::string> duplicated_key;
  auto watch_keys = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    // One set per nesting level: {"a":{"version":1},"version":2} repeats nothing, while
    // {"version":2,"version":3} does.
    if (event == Event::object_start) {
      open_objects.emplace_back();
    } else if (event == Event::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == Event::key && !open_objects.empty()) {
      auto key = parsed.get<std::string>();
      if (!open_objects.back().insert(key).second && !duplicated_key) duplicated_key = key;
    }
    // False would make the parser drop the value from the document.
    return true;
  };
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(body.begin(), body.end(), watch_keys);
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  }
  if (duplicated_key) return fail("duplicate field `" + *duplicated_key + "`");
  if (!document.is_object()) return fail("expected a JSON object");

  auto version = document.find("version");
  if (version == document.end()) return fail("missing field `version`");
  // Refuses -1, 2.0 and "2" by type and 4294967296 by range, so the narrowing cast at the end
  // loses nothing.
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return fail("invalid field `version`: expected an unsigned 32-bit integer");
  }
  auto server_url = document.find("server_url");
  if (server_url == document.end()) return fail("missing field `server_url`");
  if (!server_url->is_string()) return fail("invalid field `server_url`: expected a string");

  return BugReportConfig{static_cast<std::uint32_t>(version->get<std::uint64_t>()), server_url->get<std::string>()};
}

Result<std::string> get_bug_report_config(std::string_view app_id, std::string_view installer_version,
                                          const ReportExchangeSettings& settings, std::stop_token stop) {
  auto& log = logging::report();
  auto identifier = installer_identifier_for(app_id);
  log.info("start get bug report config, {}, {}", identifier, installer_version);

  // Both values are encoded so that they cannot add parameters of their own: a version "1.0&x" is
  // sent as "1.0%26x".
  auto address = report_server_of(settings) + std::string(report_endpoint_path) + "?appIdentifier=" + form_encode(identifier) +
                 "&versionNubmer=" + form_encode(installer_version) + "&reqType=getconfig";
  auto client = report_client(settings.timeouts);
  if (!client) return std::unexpected(client.error());
  *client = client->cancelled_by(std::move(stop));
  // The answer is a few dozen bytes of JSON read into memory: an endpoint that sends more
  // than largest_report_config_bytes is not answering this question.
  std::string body;
  bool too_large = false;
  auto transfer = client->get(address, {}, nullptr, [&body, &too_large](std::span<const char> piece) {
    // The body never grows past the limit, so the subtraction cannot wrap. With 65000 bytes held,
    // a piece of 536 still fits and one of 537 is refused whole.
    if (piece.size() > largest_report_config_bytes - body.size()) {
      too_large = true;
      return false;
    }
    body.append(piece.data(), piece.size());
    return true;
  });
  // Tested before the transfer's own error, so that a refused piece is reported as an oversized
  // answer.
  if (too_large) {
    log.info("{}: the answer is larger than 64 KiB", config_failure);
    return fail(std::string(config_failure) + ": the answer is larger than 64 KiB");
  }
  if (!transfer) return std::unexpected(transfer.error());
  if (transfer->head.status < 200 || transfer->head.status > 299) {
    log.info("{}", config_failure);
    return fail(ErrorKind::http_status, std::string(config_failure), net::http_status_error(transfer->head.status));
  }
  auto config = parse_bug_report_config(body);
  if (!config) {
    log.info("{}: {}", config_failure, config.error().text());
    return fail(std::string(config_failure) + ": " + config.error().text());
  }
  // A wrong version and an empty address give the same bare message.
  if (config->version != accepted_config_version || config->server_url.empty()) {
    log.info("{}", config_failure);
    return fail(std::string(config_failure));
  }
  return config->server_url;
}

Result<std::string> random_uuid() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return fail("no random bytes for a UUID");
  // Byte 6 supplies hex digits 12 and 13, the start of the third group: 0xAB becomes 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  // Byte 8 starts the fourth group; 0xFF becomes 0xBF, and its first digit is one of 8, 9, a or b.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  auto hex = to_hex(bytes);
  // The 32 digits are cut 8-4-4-4-12; four dashes bring the length to 36.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" + hex.substr(20);
}

// Everything local comes first: names, log, compression, identifier and form body. A failure in
// any of these returns before a connection is attempted.
Result<> report_error_to_server(const std::string& report_url, std::string_view app_id, std::string_view name,
                                std::string_view installer_version, const ReportExchangeSettings& settings) {
  auto& log = logging::report();
  // The names come from the page and pick the log file that is uploaded: names that walk
  // out of the log folder send nothing.
  if (!util::is_single_folder_name(app_id) || !util::is_single_folder_name(name)) return fail("invalid application names");
  auto identifier = installer_identifier_for(app_id);
  // The same place the logging facility writes to, rebuilt from the request's names.
  auto folder = platform::log_dir(identifier);
  if (!folder) return fail("no folder for the installer log");
  // The name "Example" selects "Example Installer.log" in that folder.
  auto log_file = *folder / (std::string(name) + " Installer.log");
  log.info("log path is \"{}\"", log_file.string());

  std::error_code error;
  // The error-code overload does not throw on a failed lookup; such a failure is treated like a
  // missing log.
  if (!std::filesystem::exists(log_file, error) || error) return fail("no installer log at " + log_file.string());
  auto compressed = compress_file_to_bytes(log_file);
  if (!compressed) return std::unexpected(compressed.error());
  auto guid = random_uuid();
  if (!guid) return std::unexpected(guid.error());

  // Parts go out in this order. Only the last has a file name and is therefore sent as a file; its
  // bytes are copied by range, so zero bytes in the compressed log survive.
  auto body = build_multipart_body({
      {"app_id", identifier, std::nullopt},
      {"app_detail_name", std::string(name), std::nullopt},
      {"app_version", std::string(installer_version), std::nullopt},
      {"email", std::string(loftwise::settings::report_email), std::nullopt},
      {"error_code", "9999", std::nullopt},
      {"os_type", "mac", std::nullopt},
      {"guid", *guid, std::nullopt},
      {"uid", "00:00:00:00:00:00", std::nullopt},
      // The name says zip although the content is gzip: the report server expects it so.
      {"upload1", std::string(compressed->begin(), compressed->end()), identifier + "-mac.zip"},
  });
  if (!body) return std::unexpected(body.error());

  auto client = report_client(settings.timeouts);
  if (!client) return std::unexpected(client.error());
  // Only the status is looked at: a receiver that answers without end is not read further.
  auto response = client->post(report_url, body->content_type, body->body, largest_report_answer_bytes);
  if (!response) return std::unexpected(response.error());
  long status = response->head.status;
  if (status >= 200 && status <= 299) {
    log.info("report data sent successfully!");
  } else {
    auto phrase = net::reason_phrase(status);
    // An empty phrase drops the space as well, so the line then ends with the bare number.
    log.info("Failed to send form data: {}{}{}", status, phrase.empty() ? "" : " ", phrase);
  }
  return {};
}

}  // namespace loftwise::report
