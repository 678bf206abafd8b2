#pragma once
// An HTTP/1.1 server for tests: listens on 127.0.0.1 on an ephemeral port, serves fixed
// replies or custom handlers by path, injects faults (a dropped connection without any
// response, a stall before the head or in the middle of the body, a body that breaks off),
// and records every request. It runs on threads of its own and stops in its destructor.
//
// It speaks plain sockets rather than going through an HTTP library on purpose: the faults
// tests need (close before any byte of a response, a Content-Length that the body never
// reaches, ignoring Range) are exactly what a well-behaved library will not do.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace loftwise::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // path with query, as sent: "/file.zip?t=1.0"
  std::string path;    // without the query
  HeaderList headers;
  std::string body;    // read when the request carries a Content-Length
  std::string peer;    // "127.0.0.1:54321"
  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// How the length of a reply body is told to the client.
enum class BodyFraming {
  content_length,  // Content-Length header (the full length, even when the body breaks off)
  chunked,         // Transfer-Encoding: chunked, no Content-Length
  until_close,     // neither: the body ends when the server closes the connection
};

struct Reply {
  int status = 200;
  std::shared_ptr<const std::string> body = std::make_shared<const std::string>();
  HeaderList headers;  // sent after the server's own (Content-Type is up to the caller)
  BodyFraming framing = BodyFraming::content_length;
  // A 200 reply to a single "bytes=a-b" or "bytes=a-" range becomes 206 with that slice;
  // false answers the whole body as if Range had not been sent.
  bool honour_range = true;

  // Faults, applied to every request this reply answers.
  bool close_without_response = false;  // drop the connection before sending anything
  std::chrono::milliseconds stall_before_head{0};
  std::optional<std::size_t> break_after;  // close after this many body bytes
  struct Stall {
    std::size_t after = 0;  // body bytes sent before the pause
    std::chrono::milliseconds pause{0};
  };
  std::optional<Stall> stall_mid_body;

  static Reply text(std::string content, int status = 200);
  static Reply shared(std::shared_ptr<const std::string> content);
};

class HttpServer {
 public:
  // Chooses the reply for a request; `index` counts the earlier requests of the same path.
  using Handler = std::function<Reply(const RecordedRequest& request, std::size_t index)>;
  // Takes over the connection completely: write whatever bytes the test needs to the
  // socket. The connection is closed when it returns.
  using RawHandler = std::function<void(int socket, const RecordedRequest& request)>;

  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  std::string origin() const;                   // "http://127.0.0.1:<port>"
  std::string url(std::string_view path) const;  // origin() + path

  // The same reply for every request of `path` (the query is not part of the match).
  // The first `fail_first` requests of the path are dropped without a response instead.
  void serve(std::string path, Reply reply, std::size_t fail_first = 0);
  // The content of a file on disk, read once now.
  void serve_file(std::string path, const std::string& file_on_disk, std::size_t fail_first = 0);
  void handle(std::string path, Handler handler);
  void handle_raw(std::string path, RawHandler handler);

  // Paths without a route are answered 404.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_for(std::string_view path) const;
  void clear_requests();

  // Writes all of `data` to a socket; false once the peer is gone. For raw handlers.
  static bool send_all(int socket, std::string_view data);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Deterministic, non-repeating-looking content of the given size, for download tests.
std::string make_test_content(std::size_t size, std::uint32_t seed = 1);

}  // namespace loftwise::testing
