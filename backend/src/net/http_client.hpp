#pragma once
// The installer's HTTP client on libcurl. Built only by create_http_client, which chooses
// the proxy, the time-outs and the User-Agent. A handle is cheap to copy and can be used
// from many threads at once; its copies share one connection pool.
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/proxy_routes.hpp"
#include "util/error.hpp"

namespace loftwise::net {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponseHead {
  long status = 0;
  HttpHeaders headers;  // of the final response after redirects, in arrival order
  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// A request that ran its course: the head of the final answer, and whether a handler ended
// the transfer on purpose (a size probe that needs only the head, a reader that has all it
// wants), in which case the body was not all read. Neither is an error. A request that did
// not run its course fails instead, with an error of kind
// - network: no answer arrived (connection, name lookup, TLS, proxy, a refused redirect, a
//   time-out before the head, an address that cannot be requested);
// - proxy_sign_in: a proxy answered 407 (Proxy Authentication Required) and libcurl had no
//   account it accepted; the text names the proxy;
// - broken_body: the answer's head arrived (and was handed to the head handler), then its
//   body broke off or the server fell silent;
// - cancelled: the client's stop token was triggered, with the text "transfer cancelled".
// The status of an answer is the caller's to judge: http_status_error makes the error for
// one it cannot use.
struct HttpTransfer {
  HttpResponseHead head;
  bool ended_by_handler = false;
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
  Result<HttpTransfer> get(std::string_view url, const HttpHeaders& headers, const HeadHandler& on_head,
                           const ChunkHandler& on_chunk) const;

  // GET with the whole body in memory, whatever the status. Fails as `get` does: the error's
  // kind tells whether an answer arrived (broken_body) or none did (network).
  Result<HttpResponse> fetch(std::string_view url, const HttpHeaders& headers = {}) const;

  // POST of a ready-made body with the given Content-Type, the answer's body in memory. A
  // redirect with 307 or 308 sends the body again; the others go on as a GET, as browsers do.
  // Redirects are followed within the origin of `url` alone (same scheme, host and port):
  // the body is for that server, not for one the answer names. Of the answer's body, at most
  // `largest_answer_bytes` are read: the transfer ends there, as a success with the head.
  Result<HttpResponse> post(std::string_view url, std::string_view content_type, const std::string& body,
                            std::size_t largest_answer_bytes = std::numeric_limits<std::size_t>::max()) const;

  // Opens one more connection to the server of `url` ahead of need and leaves it idle in
  // the pool, through a HEAD request whose answer is not looked at. On a distant link a
  // new connection costs a round trip (two or three with TLS); opened while another
  // request is under way, that wait is spent in parallel instead of in line.
  void open_spare_connection(std::string_view url) const;

  // A copy of this client whose requests end, with the error "transfer cancelled" of kind
  // cancelled, once `stop` is requested: at once when it already is, otherwise within about
  // a second (libcurl's progress callback), even while the server sends nothing.
  HttpClient cancelled_by(std::stop_token stop) const;
  // What cancels this client's requests (a token that is never stopped when nothing does).
  const std::stop_token& cancellation() const { return stop_; }

  // A copy of this client that calls `handler` once per request, as soon as the request has
  // gone out, with the time its connection took to open (about a round trip; 0 for a pooled
  // connection). From then on only the server keeps the answer waiting. Must not throw.
  using SentHandler = std::function<void(std::chrono::microseconds connect_time)>;
  HttpClient when_request_sent(SentHandler handler) const;

  struct State;  // the settings and the connection pool they use
  explicit HttpClient(std::shared_ptr<const State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<const State> state_;
  std::stop_token stop_;
  std::shared_ptr<const SentHandler> on_sent_;
};

inline constexpr std::string_view transfer_cancelled_text = "transfer cancelled";

// The page's message key for a run that a proxy's 407 ended; the proxy is named in the cause.
inline constexpr std::string_view proxy_sign_in_message = "The network's proxy asks for a sign-in";

// The error for an answer whose status the caller cannot use: "HTTP status 404", of kind
// http_status.
Error http_status_error(long status);

// The connections, DNS answers and TLS sessions of one installation run. Every client
// built on the same pool reuses them, whatever its own time-outs: the feed's client and
// each component's client then share warm connections (and resumed TLS sessions) instead
// of each opening its own. Idle connections stay open for 90 seconds.
struct ConnectionPool;
Result<std::shared_ptr<ConnectionPool>> make_connection_pool();

// Builds a client: connect and read time-out of timeout_seconds (30 when not given), no
// overall time-out, the installer's User-Agent, and the proxy chosen from the environment
// (else from the system's settings, per origin).
// It uses `pool`, or a pool of its own when none is given. Fails with libcurl's
// configuration error for an unusable proxy value.
Result<HttpClient> create_http_client(std::optional<std::uint64_t> timeout_seconds = std::nullopt,
                                      std::shared_ptr<ConnectionPool> pool = nullptr);

// libcurl's receive buffer, which is also the largest piece a ChunkHandler is handed. Large
// pieces mean fewer system calls and handler calls per byte, which is what bounds the
// download speed on a busy machine; libcurl accepts at most 512 KiB.
inline constexpr std::size_t default_receive_buffer_bytes = 512 * 1024;

struct HttpClientSettings {
  std::optional<std::uint64_t> timeout_seconds;  // 30 when not given
  std::size_t receive_buffer_bytes = default_receive_buffer_bytes;  // clamped to libcurl's 1 KiB..512 KiB
  // Exchanges outside the install path (the problem report) talk to the vendor as a plain
  // client would: finer time-outs in place of timeout_seconds, no proxy of the installer's
  // choosing (libcurl's own proxy detection stays in force, and no "use ... proxy" line is
  // logged) and no User-Agent of the installer.
  std::optional<std::chrono::milliseconds> connect_timeout = std::nullopt;
  std::optional<std::chrono::milliseconds> read_timeout = std::nullopt;
  bool choose_proxy_from_environment = true;
  // Where no proxy variable decides (and the no-proxy list does not send the address
  // direct), the system's proxy settings do: asked once per origin and run (the pool keeps
  // the answers), platform::system_proxies_for unless given.
  SystemProxyLookup system_proxies = nullptr;
  bool send_user_agent = true;
  // A PEM file of the certificate authorities to trust in place of the system's; tests use
  // it to trust the throwaway certificate of a server on loopback. Verification stays on.
  std::optional<std::string> certificate_authorities_file = std::nullopt;
  // The run's pool; a pool of this client's own when not given.
  std::shared_ptr<ConnectionPool> pool = nullptr;
};

// The same factory with every setting of the client open to the caller.
Result<HttpClient> create_http_client(const HttpClientSettings& settings);

// The standard reason phrase of a status code ("Internal Server Error"), empty when unknown.
std::string_view reason_phrase(long status);

// ---- proxy selection, exposed so that its rules can be checked on their own -----------------

// Reads one process environment variable (an EnvironmentLookup, net/proxy_routes.hpp).
std::optional<std::string> read_process_environment(const char* name);

enum class ProxyScheme { http, https };

// The one explicit proxy of a client: requests of `scheme` go through it, requests of the
// other scheme go direct (libcurl's own reading of the proxy variables is switched off).
struct ProxyChoice {
  ProxyScheme scheme;
  std::string value;  // exactly as the environment holds it
  bool operator==(const ProxyChoice&) const = default;
};

// HTTP_PROXY, else http_proxy, gives the HTTP proxy; only without one does HTTPS_PROXY, else
// https_proxy, give the HTTPS proxy. A variable that is unset or not valid UTF-8 is passed
// over; an empty value counts as set. Nothing chosen means libcurl's automatic detection.
std::optional<ProxyChoice> select_proxy(const EnvironmentLookup& environment);

// The proxy value as the URL handed to libcurl: "http://" in front of a value without a
// scheme; only http, https, socks5 and socks5h proxies with a host (and a valid port) pass.
Result<std::string> proxy_url(std::string_view value);

}  // namespace loftwise::net
