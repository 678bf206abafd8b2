#pragma once
// The installer's HTTP client on libcurl. Built only by create_http_client, which chooses
// the proxy, the time-outs and the User-Agent. A handle is cheap to copy and can be used
// from many threads at once; its copies share one connection pool.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace loftwise {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponseHead {
  long status = 0;
  HttpHeaders headers;  // of the final response after redirects, in arrival order
  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// What became of one request.
struct HttpTransfer {
  std::optional<HttpResponseHead> head;  // present once a response head has arrived
  std::optional<Error> error;            // the client's error text when the request or the body failed
  bool stopped = false;                  // a handler asked to stop; not an error
  bool failed_before_response() const { return error.has_value() && !head.has_value(); }
};

struct HttpResponse {
  HttpResponseHead head;
  std::string body;
};

inline constexpr std::uint64_t default_timeout_seconds = 30;
inline constexpr std::string_view installer_user_agent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Loftwise/0.0.1";

class HttpClient {
 public:
  // Return false to stop the transfer after the head (a size probe) or after a chunk.
  using HeadHandler = std::function<bool(const HttpResponseHead&)>;
  using ChunkHandler = std::function<bool(std::span<const char>)>;

  // GET with streamed body: on_head once the head has arrived, then on_chunk for every
  // piece of the body as libcurl hands it over. Extra headers are added in list order.
  HttpTransfer get(std::string_view url, const HttpHeaders& headers, const HeadHandler& on_head,
                   const ChunkHandler& on_chunk) const;

  // GET with the whole body in memory. Fails when no response arrived or the body broke.
  // `response_arrived`, when given, tells the two apart.
  Result<HttpResponse> fetch(std::string_view url, const HttpHeaders& headers = {}, bool* response_arrived = nullptr) const;

  struct State;  // libcurl's share handle (connections, DNS, TLS sessions) and the settings
  explicit HttpClient(std::shared_ptr<const State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<const State> state_;
};

// Builds a client: connect and read time-out of timeout_seconds (30 when not given), no
// overall time-out, the installer's User-Agent, and the proxy chosen from the environment.
// Fails with libcurl's configuration error for an unusable proxy value.
Result<HttpClient> create_http_client(std::optional<std::uint64_t> timeout_seconds = std::nullopt);

}  // namespace loftwise
