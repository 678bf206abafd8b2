/*
 * Plays a bug report service on top of HttpServer and takes apart what a client sends to it. The
 * answer methods set the reply for the config path or for "/upload", and the constructor picks the
 * starting ones, so a test sets only what it cares about. wait_for_uploads then polls until
 * uploads() reaches the wanted count, and the two parsers turn a form body or a query back into
 * parts and pairs to compare.
 */
#include "fakes/report_server.hpp"

#include <sys/socket.h>

#include <thread>

namespace loftwise::testing {
namespace {

// The value of `key="..."` inside a Content-Disposition line.
std::optional<std::string> quoted_parameter(const std::string& line, const std::string& key) {
  // The leading "; " keeps a search for name from matching inside filename="...".
  auto marker = "; " + key + "=\"";
  auto start = line.find(marker);
  if (start == std::string::npos) return std::nullopt;
  start += marker.size();
  auto end = line.find('"', start);
  if (end == std::string::npos) return std::nullopt;
  return line.substr(start, end - start);
}

// "%41+b" becomes "A b"; a % without two characters after it, as in "5%", is kept as it stands.
std::string percent_decode(std::string_view text) {
  std::string decoded;
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (text[index] == '+') {
      decoded += ' ';
    } else if (text[index] == '%' && index + 2 < text.size()) {
      decoded += static_cast<char>(std::stoi(std::string(text.substr(index + 1, 2)), nullptr, 16));
      index += 2;
    } else {
      decoded += text[index];
    }
  }
  return decoded;
}

}  // namespace

std::optional<std::vector<FormDataPart>> parse_form_data(const std::string& content_type, const std::string& body) {
  auto marker = content_type.find("boundary=");
  if (content_type.rfind("multipart/form-data", 0) != 0 || marker == std::string::npos) return std::nullopt;
  // The boundary is taken up to the end of the header, so it has to be the last parameter and
  // unquoted. For X the delimiter is "--X", and the first part's headers start at 3 + 2 = 5.
  auto boundary = "--" + content_type.substr(marker + 9);
  if (body.rfind(boundary + "\r\n", 0) != 0) return std::nullopt;
  std::vector<FormDataPart> parts;
  std::size_t position = boundary.size() + 2;
  for (;;) {
    auto end_of_headers = body.find("\r\n\r\n", position);
    if (end_of_headers == std::string::npos) return std::nullopt;
    FormDataPart part;
    for (std::size_t line_start = position; line_start < end_of_headers;) {
      auto line_end = std::min(body.find("\r\n", line_start), end_of_headers);
      part.header_lines.push_back(body.substr(line_start, line_end - line_start));
      line_start = line_end + 2;
    }
    for (const auto& line : part.header_lines) {
      if (line.rfind("Content-Disposition: form-data", 0) == 0) {
        part.name = quoted_parameter(line, "name").value_or("");
        part.file_name = quoted_parameter(line, "filename");
      }
    }
    auto content_start = end_of_headers + 4;
    // The line break before a delimiter belongs to the delimiter, so it is not content, while a
    // line break that ends the content itself is kept.
    auto next = body.find("\r\n" + boundary, content_start);
    if (next == std::string::npos) return std::nullopt;
    part.content = body.substr(content_start, next - content_start);
    parts.push_back(std::move(part));
    position = next + 2 + boundary.size();
    // "--" right after the delimiter closes the form and must be the very end of the body. A plain
    // line break starts another part; anything else counts as malformed.
    if (body.compare(position, std::string::npos, "--\r\n") == 0) return parts;
    if (body.compare(position, 2, "\r\n") != 0) return std::nullopt;
    position += 2;
  }
}

// Splits before decoding, so an encoded %26 or %3D stays inside its value. "a=1&b" gives ("a",
// "1") and ("b", "").
std::vector<std::pair<std::string, std::string>> decode_form_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    auto end = query.find('&');
    auto pair = query.substr(0, end);
    auto equals = pair.find('=');
    pairs.emplace_back(percent_decode(pair.substr(0, equals)),
                       equals == std::string_view::npos ? "" : percent_decode(pair.substr(equals + 1)));
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return pairs;
}

FakeReportServer::FakeReportServer() {
  answer_config(404, "");
  answer_uploads(200);
}

void FakeReportServer::answer_config(int status, std::string body, std::chrono::milliseconds delay) {
  auto reply = Reply::text(std::move(body), status);
  reply.headers.emplace_back("Content-Type", "application/json");
  reply.stall_before_head = delay;
  http_.serve("/bugreport/BugReport.php", std::move(reply));
}

void FakeReportServer::answer_config_with_own_upload_url(std::chrono::milliseconds delay) {
  // The first literal ends with the opening quote of the URL and the last one begins with its
  // closing quote.
  answer_config(200, R"({"version": 2, "server_url": ")" + upload_url() + R"("})", delay);
}

void FakeReportServer::answer_uploads(int status) { http_.serve("/upload", Reply::text("ok", status)); }

void FakeReportServer::silence_uploads() {
  auto reply = Reply::text("late");
  reply.stall_before_head = std::chrono::hours(1);
  http_.serve("/upload", std::move(reply));
}

std::shared_ptr<std::atomic<std::uint64_t>> FakeReportServer::answer_uploads_without_end() {
  auto written = std::make_shared<std::atomic<std::uint64_t>>(0);
  http_.handle_raw("/upload", [written](int socket, const RecordedRequest&) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed peer into an error return, where SIGPIPE would by
    // default end the whole test process.
    if (::send(socket, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
    const std::string block(64 * 1024, 'x');
    // A cap of 512 MiB, or 8192 full blocks, so that a client that keeps reading does not hold the
    // handler for good.
    constexpr std::uint64_t largest = 512ull * 1024 * 1024;
    while (written->load() < largest) {
      ssize_t sent = ::send(socket, block.data(), block.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;  // the client closed the connection
      *written += static_cast<std::uint64_t>(sent);
    }
  });
  return written;
}

bool FakeReportServer::wait_for_uploads(std::size_t count, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The count is checked before the deadline, so enough uploads give true even with a timeout of
  // zero.
  while (uploads().size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace loftwise::testing
