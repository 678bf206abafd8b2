#include "fakes/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <variant>

namespace loftwise::testing {

namespace {

// The length check comes first because std::equal reads as many characters from right as left has.
// The casts matter too: tolower is undefined for a negative char.
bool same_text_ignoring_case(std::string_view left, std::string_view right) {
  return left.size() == right.size() && std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// With a repeated header the first one received wins.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (same_text_ignoring_case(key, name)) return value;
  return std::nullopt;
}

// Lines are split at "\n", so a value still carries its "\r"; it is cut at the end together with
// blanks: " bytes=0-3\r" becomes "bytes=0-3".
std::string trim(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// A single "bytes=first-last" or "bytes=first-" range; anything else is not a range we serve.
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parse_range(std::string_view value) {
  // "bytes=100-" gives 100 with no last, "bytes=0-99" gives both ends. Suffix ranges ("bytes=-5"),
  // lists and reversed ranges ("bytes=5-2") give nullopt, and write_reply then sends the whole
  // body with 200.
  constexpr std::string_view prefix = "bytes=";
  if (!value.starts_with(prefix)) return std::nullopt;
  value.remove_prefix(prefix.size());
  auto dash = value.find('-');
  if (dash == std::string_view::npos || dash == 0 || value.find(',') != std::string_view::npos) return std::nullopt;
  std::uint64_t first = 0;
  auto first_text = value.substr(0, dash);
  // Comparing the end pointer with the end of the text rejects trailing characters, as in "12x",
  // which from_chars alone would accept as 12.
  if (std::from_chars(first_text.data(), first_text.data() + first_text.size(), first).ptr !=
      first_text.data() + first_text.size())
    return std::nullopt;
  auto last_text = value.substr(dash + 1);
  if (last_text.empty()) return std::pair{first, std::optional<std::uint64_t>{}};
  std::uint64_t last = 0;
  if (std::from_chars(last_text.data(), last_text.data() + last_text.size(), last).ptr != last_text.data() + last_text.size())
    return std::nullopt;
  if (last < first) return std::nullopt;
  return std::pair{first, std::optional<std::uint64_t>{last}};
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const { return find_header(headers, name); }

Reply Reply::text(std::string content, int status) {
  Reply reply;
  reply.status = status;
  reply.body = std::make_shared<const std::string>(std::move(content));
  return reply;
}

// Shares the caller's bytes instead of copying them, so one large body can back several replies.
// The pointer must not be null, since write_reply dereferences it.
Reply Reply::shared(std::shared_ptr<const std::string> content) {
  Reply reply;
  reply.body = std::move(content);
  return reply;
}

// The mutex guards stopping, routes, log, counts, open_sockets and connections. The listener and
// port are set before the acceptor thread starts and stay unchanged while threads run, so they are
// read without it.
struct HttpServer::State {
  using Route = std::variant<Handler, RawHandler>;

  int listener = -1;
  std::uint16_t port = 0;
  std::thread acceptor;

  mutable std::mutex mutex;
  std::condition_variable stopping_signal;
  bool stopping = false;
  std::map<std::string, Route, std::less<>> routes;
  std::vector<RecordedRequest> log;
  std::map<std::string, std::size_t, std::less<>> counts;  // requests seen per path
  std::set<int> open_sockets;
  std::vector<std::thread> connections;

  // Waits for the pause or until the server stops; false when it stops.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    // The wait releases the mutex, so other connections carry on during a stall. wait_for returns
    // the predicate's value: true means the server is stopping, hence the negation.
    return !stopping_signal.wait_for(lock, duration, [&] { return stopping; });
  }

  void accept_loop();
  void serve_connection(int socket, std::string peer);
  // False when the connection must end after this request.
  bool answer(int socket, const RecordedRequest& request);
  bool write_reply(int socket, const RecordedRequest& request, const Reply& reply);
};

void HttpServer::State::accept_loop() {
  while (true) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int socket = ::accept(listener, reinterpret_cast<sockaddr*>(&address), &length);
    // Checking stopping and registering the socket happen under one lock. Either the destructor
    // finds the socket in open_sockets and shuts it down, or this loop sees stopping and closes
    // it; otherwise a connection accepted during shutdown could block the join for good.
    std::lock_guard lock(mutex);
    if (stopping) {
      if (socket >= 0) ::close(socket);
      return;
    }
    if (socket < 0) continue;
    // Without TCP_NODELAY the small separate writes, such as chunk size lines, could be held back
    // by the system and blur the timing of stalls.
    int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    std::string peer = std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
    open_sockets.insert(socket);
    connections.emplace_back([this, socket, peer] { serve_connection(socket, peer); });
  }
}

// Serves requests on one connection until the client leaves, asks to close, or answer returns
// false. Bytes read beyond the current request stay in buffer, so pipelined requests are served in
// order.
void HttpServer::State::serve_connection(int socket, std::string peer) {
  std::string buffer;
  char block[16384];
  bool keep_going = true;
  while (keep_going) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      // Ends a connection whose head has not finished after 64 KiB, so the buffer cannot grow
      // without bound.
      if (buffer.size() > 65536) {
        keep_going = false;
        break;
      }
      ssize_t received = ::recv(socket, block, sizeof block, 0);
      if (received <= 0) {
        keep_going = false;
        break;
      }
      buffer.append(block, static_cast<std::size_t>(received));
    }
    if (!keep_going) break;

    RecordedRequest request;
    request.peer = peer;
    // The two extra characters keep the "\r\n" of the last header line, so it reads like the
    // others.
    std::istringstream head(buffer.substr(0, head_end + 2));
    std::string line;
    std::getline(head, line);
    std::istringstream request_line(line);
    std::string version;
    request_line >> request.method >> request.target >> version;
    while (std::getline(head, line) && line != "\r" && !line.empty()) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      request.headers.emplace_back(line.substr(0, colon), trim(std::string_view(line).substr(colon + 1)));
    }
    buffer.erase(0, head_end + 4);
    std::size_t body_length = 0;
    if (auto length = request.header("Content-Length")) body_length = std::stoull(*length);
    while (buffer.size() < body_length) {
      ssize_t received = ::recv(socket, block, sizeof block, 0);
      if (received <= 0) {
        keep_going = false;
        break;
      }
      buffer.append(block, static_cast<std::size_t>(received));
    }
    if (!keep_going) break;
    request.body = buffer.substr(0, body_length);
    buffer.erase(0, body_length);
    // Routes, counts and requests_for go by the path without its query; target keeps the full
    // text. Without a "?", find gives npos and substr takes everything.
    request.path = request.target.substr(0, request.target.find('?'));

    keep_going = answer(socket, request);
    if (auto connection = request.header("Connection"); connection && same_text_ignoring_case(*connection, "close"))
      keep_going = false;
  }
  // Erasing and closing under the lock keeps the destructor from shutting down a descriptor number
  // that has been closed and perhaps reused by the system.
  std::lock_guard lock(mutex);
  if (open_sockets.erase(socket)) {
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
  }
}

// Logs and counts the request before looking at the route, so unknown paths, answered with 404,
// are recorded as well.
bool HttpServer::State::answer(int socket, const RecordedRequest& request) {
  std::optional<Route> route;
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex);
    log.push_back(request);
    // The handler gets the count from before this request: 0 for the first on a path, 1 for the
    // second. serve relies on this for fail_first.
    index = counts[request.path]++;
    // The route is copied so that its handler runs without the lock. It may then call the server's
    // own methods without deadlock, and a test may replace the route meanwhile.
    if (auto found = routes.find(request.path); found != routes.end()) route = found->second;
  }
  if (!route) return write_reply(socket, request, Reply::text("not found", 404));
  if (auto* raw = std::get_if<RawHandler>(&*route)) {
    (*raw)(socket, request);
    // A raw handler writes its own bytes, so nothing is known about where its response ends; the
    // connection cannot carry another request.
    return false;
  }
  return write_reply(socket, request, std::get<Handler>(*route)(request, index));
}

bool HttpServer::State::write_reply(int socket, const RecordedRequest& request, const Reply& reply) {
  // This must precede the use of reply.body, as a dropped reply is made without setting one.
  if (reply.close_without_response) return false;
  if (reply.stall_before_head.count() > 0 && !pause(reply.stall_before_head)) return false;

  const std::string& whole = *reply.body;
  std::string_view body = whole;
  int status = reply.status;
  HeaderList headers;
  // If-Range as a server keeps it: a validator other than the reply's own ETag or
  // Last-Modified means the client's bytes are of another file, so the whole file goes out.
  bool validator_holds = true;
  if (auto if_range = request.header("If-Range")) {
    validator_holds = false;
    for (const auto& [name, value] : reply.headers) {
      bool validator = same_text_ignoring_case(name, "ETag") || same_text_ignoring_case(name, "Last-Modified");
      if (validator && value == *if_range) validator_holds = true;
    }
  }
  if (auto range_header = request.header("Range"); range_header && reply.honour_range && status == 200 && validator_holds) {
    if (auto range = parse_range(*range_header)) {
      auto [first, last] = *range;
      // Also catches an empty body, for which whole.size() - 1 below would wrap around.
      if (first >= whole.size()) {
        status = 416;
        headers.emplace_back("Content-Range", "bytes */" + std::to_string(whole.size()));
        body = {};
      } else {
        // The end is inclusive and clamped to the last byte. Of 1000 bytes, "bytes=900-5000" gives
        // end 999, a body of 100 bytes and "bytes 900-999/1000".
        std::uint64_t end = std::min<std::uint64_t>(last.value_or(whole.size() - 1), whole.size() - 1);
        status = 206;
        body = body.substr(first, end - first + 1);
        headers.emplace_back("Content-Range",
                             "bytes " + std::to_string(first) + "-" + std::to_string(end) + "/" + std::to_string(whole.size()));
      }
    }
  }
  if (reply.honour_range) headers.emplace_back("Accept-Ranges", "bytes");
  switch (reply.framing) {
    case BodyFraming::content_length: headers.emplace_back("Content-Length", std::to_string(body.size())); break;
    case BodyFraming::chunked: headers.emplace_back("Transfer-Encoding", "chunked"); break;
    case BodyFraming::until_close: headers.emplace_back("Connection", "close"); break;
  }
  // The reply's own headers are appended, not merged: one that repeats a header set above goes out
  // twice.
  headers.insert(headers.end(), reply.headers.begin(), reply.headers.end());

  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  if (!send_all(socket, head)) return false;
  if (request.method == "HEAD") return true;

  // The body goes out in pieces so that a break or a stall lands exactly where asked.
  std::size_t limit = std::min(body.size(), reply.break_after.value_or(body.size()));
  // Positions count within the selected range, not the whole file. The head has already announced
  // the full length: with 1000 bytes and break_after 300, the client reads Content-Length 1000,
  // gets 300 bytes and then a closed connection.
  std::size_t sent = 0;
  // Takes a position to reach, not a size, and sent carries over between calls: a stall after 100
  // with a limit of 300 sends bytes 0 to 99, pauses, then sends 100 to 299. An empty body sends no
  // chunk here, which matters because a chunk of size 0 would end the body.
  auto send_piece = [&](std::size_t until) {
    while (sent < until) {
      std::size_t size = std::min<std::size_t>(until - sent, 256 * 1024);
      std::string_view piece = body.substr(sent, size);
      bool written = true;
      if (reply.framing == BodyFraming::chunked) {
        std::ostringstream size_line;
        size_line << std::hex << piece.size() << "\r\n";
        written = send_all(socket, size_line.str()) && send_all(socket, piece) && send_all(socket, "\r\n");
      } else {
        written = send_all(socket, piece);
      }
      if (!written) return false;
      sent += size;
    }
    return true;
  };
  if (reply.stall_mid_body) {
    // A stall placed beyond the break happens at the break instead.
    if (!send_piece(std::min(limit, reply.stall_mid_body->after))) return false;
    if (!pause(reply.stall_mid_body->pause)) return false;
  }
  if (!send_piece(limit)) return false;
  if (limit < body.size()) return false;  // the break: close with the body unfinished
  // The closing chunk goes out only for a complete body, so its absence tells the client that a
  // chunked body was cut short.
  if (reply.framing == BodyFraming::chunked && !send_all(socket, "0\r\n\r\n")) return false;
  // With until_close the end of the connection marks the end of the body, so it must not be kept
  // open.
  return reply.framing != BodyFraming::until_close;
}

HttpServer::HttpServer() : state_(std::make_shared<State>()) {
  state_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state_->listener < 0) throw std::runtime_error("socket failed");
  int on = 1;
  ::setsockopt(state_->listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one, which getsockname reads back below, so servers can run
  // side by side. Listening starts before the constructor returns, so a client can connect at
  // once.
  address.sin_port = 0;
  if (::bind(state_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(state_->listener, 64) != 0) {
    ::close(state_->listener);
    throw std::runtime_error("bind or listen on 127.0.0.1 failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &length);
  state_->port = ntohs(address.sin_port);
  // The thread holds a plain pointer to the State; this works because the destructor joins it
  // before state_ is released.
  state_->acceptor = std::thread([state = state_.get()] { state->accept_loop(); });
}

HttpServer::~HttpServer() {
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    // Shutting the sockets down wakes every thread blocked in accept, recv or send.
    ::shutdown(state_->listener, SHUT_RDWR);
    for (int socket : state_->open_sockets) ::shutdown(socket, SHUT_RDWR);
  }
  state_->stopping_signal.notify_all();
  // The acceptor goes first: once it has ended, no thread can be added to connections.
  state_->acceptor.join();
  {
    std::lock_guard lock(state_->mutex);
    // The threads are moved out so that they are joined without the lock, which serve_connection
    // needs to close its socket; joining under it would deadlock.
    connections.swap(state_->connections);
  }
  for (auto& connection : connections) connection.join();
  ::close(state_->listener);
}

std::uint16_t HttpServer::port() const { return state_->port; }

std::string HttpServer::origin() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

std::string HttpServer::url(std::string_view path) const { return origin() + std::string(path); }

// The first fail_first requests for the path are dropped without a response, later ones get the
// reply. With 2, indexes 0 and 1 are dropped and index 2 is answered. The index comes from the
// path's count, which registering a route again does not reset.
void HttpServer::serve(std::string path, Reply reply, std::size_t fail_first) {
  handle(std::move(path), [reply = std::move(reply), fail_first](const RecordedRequest&, std::size_t index) {
    if (index < fail_first) {
      Reply dropped;
      dropped.close_without_response = true;
      return dropped;
    }
    return reply;
  });
}

// The file is read once, here; later changes on disk do not reach clients.
void HttpServer::serve_file(std::string path, const std::string& file_on_disk, std::size_t fail_first) {
  std::ifstream file(file_on_disk, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + file_on_disk);
  std::ostringstream content;
  content << file.rdbuf();
  serve(std::move(path), Reply::text(std::move(content).str()), fail_first);
}

void HttpServer::handle(std::string path, Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->routes.insert_or_assign(std::move(path), State::Route(std::move(handler)));
}

void HttpServer::handle_raw(std::string path, RawHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->routes.insert_or_assign(std::move(path), State::Route(std::move(handler)));
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

std::vector<RecordedRequest> HttpServer::requests_for(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  std::vector<RecordedRequest> matching;
  for (const auto& request : state_->log)
    if (request.path == path) matching.push_back(request);
  return matching;
}

// Clearing the counts restarts the indexes at 0, so a route with fail_first drops its first
// requests again.
void HttpServer::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->log.clear();
  state_->counts.clear();
}

bool HttpServer::send_all(int socket, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error; otherwise SIGPIPE would end the whole test process.
    ssize_t written = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL);
    if (written <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// The same size and seed give the same bytes, so a test can rebuild the expected content.
std::string make_test_content(std::size_t size, std::uint32_t seed) {
  std::string content(size, '\0');
  // The seed changes only the lower 32 bits, so the state cannot become 0, from which xorshift
  // would never move.
  std::uint64_t state = 0x9E3779B97F4A7C15ull ^ seed;
  for (std::size_t i = 0; i < size; i += 8) {
    // xorshift64*: cheap, and no run of bytes repeats at a range boundary by accident.
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    std::uint64_t value = state * 0x2545F4914F6CDD1Dull;
    // Writes each value lowest byte first and stops at size: for 10 bytes, the second value fills
    // just two.
    for (std::size_t byte = 0; byte < 8 && i + byte < size; ++byte) content[i + byte] = static_cast<char>(value >> (8 * byte));
  }
  return content;
}

}  // namespace loftwise::testing
