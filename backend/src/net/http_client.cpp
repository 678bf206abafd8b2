#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <stop_token>
#include <unordered_map>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/url.hpp"
#include "platform/system_proxy.hpp"
#include "util/address_mask.hpp"
#include "util/logging.hpp"
#include "util/text.hpp"

namespace loftwise::net {

// ---- response heads ---------------------------------------------------------------------

namespace {

char lower_ascii(char character) {
  return (character >= 'A' && character <= 'Z') ? static_cast<char>(character - 'A' + 'a') : character;
}

bool equal_ignoring_case(std::string_view left, std::string_view right) {
  return left.size() == right.size() &&
         std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) { return lower_ascii(a) == lower_ascii(b); });
}

std::string_view trim_whitespace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  for (const auto& [header_name, value] : headers) {
    if (equal_ignoring_case(header_name, name)) return value;
  }
  return std::nullopt;
}

// ---- proxy selection ----------------------------------------------------------------------

std::optional<std::string> read_process_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace {

// The first of the two names that is set and holds valid UTF-8; the empty text counts.
std::optional<std::string> read_either(const EnvironmentLookup& environment, const char* upper_case, const char* lower_case) {
  for (const char* name : {upper_case, lower_case}) {
    auto value = environment(name);
    if (value && util::is_valid_utf8(*value)) return value;
  }
  return std::nullopt;
}

bool is_scheme_character(char character, bool first) {
  bool letter = (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z');
  if (first) return letter;
  return letter || (character >= '0' && character <= '9') || character == '+' || character == '-' || character == '.';
}

// Where the scheme of a "scheme://..." value ends, or npos for a value written without one.
std::size_t scheme_length(std::string_view value) {
  std::size_t separator = value.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::string_view::npos;
  for (std::size_t index = 0; index < separator; ++index) {
    if (!is_scheme_character(value[index], index == 0)) return std::string_view::npos;
  }
  return separator;
}

}  // namespace

std::optional<ProxyChoice> select_proxy(const EnvironmentLookup& environment) {
  if (auto value = read_either(environment, "HTTP_PROXY", "http_proxy")) return ProxyChoice{ProxyScheme::http, std::move(*value)};
  if (auto value = read_either(environment, "HTTPS_PROXY", "https_proxy"))
    return ProxyChoice{ProxyScheme::https, std::move(*value)};
  return std::nullopt;
}

Result<std::string> proxy_url(std::string_view value) {
  std::string url;
  std::size_t scheme_end = scheme_length(value);
  if (scheme_end == std::string_view::npos) {
    url = "http://" + std::string(value);
  } else {
    for (std::size_t index = 0; index < scheme_end; ++index) url += lower_ascii(value[index]);
    url += value.substr(scheme_end);
    std::string_view scheme = std::string_view(url).substr(0, scheme_end);
    if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
      return fail("invalid proxy address " + util::mask_address_secrets(value) + ": unsupported proxy scheme " +
                  std::string(scheme));
    }
  }
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return fail("invalid proxy address: out of memory");
  CURLUcode code = curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* host = nullptr;
  if (code == CURLUE_OK) code = curl_url_get(parsed, CURLUPART_HOST, &host, 0);
  bool has_host = host != nullptr && host[0] != '\0';
  curl_free(host);
  curl_url_cleanup(parsed);
  if (code != CURLUE_OK)
    return fail("invalid proxy address " + util::mask_address_secrets(value) + ": " + curl_url_strerror(code));
  if (!has_host) return fail("invalid proxy address " + util::mask_address_secrets(value) + ": No host part in the URL");
  return url;
}

// ---- the client's shared state ------------------------------------------------------------

namespace {

constexpr long max_redirects = 10;
constexpr long idle_connection_seconds = 90;

void initialise_libcurl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

}  // namespace

// The connections, DNS answers and TLS sessions that every client of one pool shares.
struct ConnectionPool {
  CURLSH* share = nullptr;  // DNS answers and TLS sessions
  // One lock per kind of shared data, so that DNS look-ups never wait for TLS sessions.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // The connections. libcurl does not support one connection cache used by several
  // threads at once, so the pool holds idle easy handles instead, each keeping its own
  // connections alive: a request takes one (or makes one) and gives it back when it ends.
  // Each remembers where its last request went, so that a request to the same place takes
  // the handle whose connection there is still open.
  struct IdleHandle {
    CURL* handle;
    std::string last_destination;
  };
  std::mutex idle_lock;
  std::vector<IdleHandle> idle_handles;
  // The system's proxy answers of this run, by origin.
  SystemProxyCache system_proxies;  // the most recently used last
  static constexpr std::size_t most_idle_handles = 16;

  ConnectionPool() = default;
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  ~ConnectionPool() {
    for (const auto& idle : idle_handles) curl_easy_cleanup(idle.handle);  // before the share they use
    if (share != nullptr) curl_share_cleanup(share);
  }

  // The handle that last went to `destination` (scheme, host, port and proxy), else the
  // most recently used one, else a new one.
  CURL* take_handle(const std::string& destination) {
    {
      std::lock_guard lock(idle_lock);
      if (!idle_handles.empty()) {
        auto chosen = std::prev(idle_handles.end());
        for (auto idle = idle_handles.rbegin(); idle != idle_handles.rend(); ++idle) {
          if (idle->last_destination == destination) {
            chosen = std::prev(idle.base());
            break;
          }
        }
        CURL* handle = chosen->handle;
        idle_handles.erase(chosen);
        return handle;
      }
    }
    return curl_easy_init();
  }

  // Options go, live connections stay (curl_easy_reset keeps them).
  void give_back(CURL* handle, std::string destination) {
    curl_easy_reset(handle);
    {
      std::lock_guard lock(idle_lock);
      if (idle_handles.size() < most_idle_handles) {
        idle_handles.push_back({handle, std::move(destination)});
        return;
      }
    }
    curl_easy_cleanup(handle);
  }

  // noexcept: a lock that cannot be taken ends the process rather than unwind through libcurl.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) noexcept {
    static_cast<ConnectionPool*>(user)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) noexcept {
    static_cast<ConnectionPool*>(user)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }
};

Result<std::shared_ptr<ConnectionPool>> make_connection_pool() {
  initialise_libcurl_once();
  auto pool = std::make_shared<ConnectionPool>();
  pool->share = curl_share_init();
  if (pool->share == nullptr) return fail("failed to build the HTTP client: no shared cache");
  for (curl_lock_data data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (CURLSHcode code = curl_share_setopt(pool->share, CURLSHOPT_SHARE, data); code != CURLSHE_OK) {
      return fail(std::string("failed to build the HTTP client: ") + curl_share_strerror(code));
    }
  }
  curl_share_setopt(pool->share, CURLSHOPT_LOCKFUNC, &ConnectionPool::lock);
  curl_share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC, &ConnectionPool::unlock);
  curl_share_setopt(pool->share, CURLSHOPT_USERDATA, pool.get());
  return pool;
}

struct HttpClient::State {
  std::shared_ptr<ConnectionPool> pool;
  std::chrono::milliseconds timeout{};          // the read time-out
  std::chrono::milliseconds connect_timeout{};
  long receive_buffer_bytes = 0;
  bool send_user_agent = true;
  std::optional<ProxyScheme> proxy_scheme;  // set when one explicit proxy is registered
  std::string proxy;                        // its URL for libcurl
  std::optional<std::string> certificate_authorities_file;  // trusted instead of the system's
  // Without an explicit proxy: the proxy variables as they were when the client was built
  // (libcurl's own detection reads them), and the system's settings for what they leave.
  std::map<std::string, std::string, std::less<>> proxy_variables;
  SystemProxyLookup system_proxies;
};

Result<HttpClient> create_http_client(std::optional<std::uint64_t> timeout_seconds, std::shared_ptr<ConnectionPool> pool) {
  HttpClientSettings settings;
  settings.timeout_seconds = timeout_seconds;
  settings.pool = std::move(pool);
  return create_http_client(settings);
}

Result<HttpClient> create_http_client(const HttpClientSettings& settings) {
  initialise_libcurl_once();
  auto state = std::make_shared<HttpClient::State>();

  if (auto choice = settings.choose_proxy_from_environment ? select_proxy(read_process_environment) : std::nullopt) {
    if (choice->scheme == ProxyScheme::http) {
      logging::root().info("use http proxy: {}", util::mask_address_secrets(choice->value));
    } else {
      logging::root().info("use https proxy: {}", util::mask_address_secrets(choice->value));
    }
    auto url = proxy_url(choice->value);
    if (!url) return std::unexpected(url.error());
    state->proxy_scheme = choice->scheme;
    state->proxy = std::move(*url);
  } else {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      if (auto value = read_process_environment(name)) state->proxy_variables.emplace(name, std::move(*value));
    }
    state->system_proxies = settings.system_proxies ? settings.system_proxies : SystemProxyLookup(&platform::system_proxies_for);
  }

  // A private certificate authority (a vendor's test server, the TLS benchmark) is trusted
  // through the caller's setting or else the variable OpenSSL and curl read for it;
  // verification itself stays on.
  state->certificate_authorities_file = settings.certificate_authorities_file;
  if (!state->certificate_authorities_file) {
    if (auto file = read_process_environment("SSL_CERT_FILE"); file && !file->empty()) {
      logging::root().debug("trusted certificates from SSL_CERT_FILE: {}", *file);
      state->certificate_authorities_file = std::move(*file);
    }
  }

  std::uint64_t seconds = settings.timeout_seconds.value_or(default_timeout_seconds);
  constexpr std::uint64_t longest_seconds = static_cast<std::uint64_t>(LONG_MAX / 1000);
  state->timeout = std::chrono::milliseconds(static_cast<long>(std::min(seconds, longest_seconds) * 1000));
  state->connect_timeout = state->timeout;
  if (settings.read_timeout) state->timeout = *settings.read_timeout;
  if (settings.connect_timeout) state->connect_timeout = *settings.connect_timeout;
  state->send_user_agent = settings.send_user_agent;
  state->receive_buffer_bytes =
      static_cast<long>(std::clamp<std::size_t>(settings.receive_buffer_bytes, 1024, CURL_MAX_READ_SIZE));

  if (settings.pool) {
    state->pool = settings.pool;
  } else {
    auto pool = make_connection_pool();
    if (!pool) return std::unexpected(pool.error());
    state->pool = std::move(*pool);
  }
  return HttpClient(std::move(state));
}

// ---- requests -----------------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

bool is_redirect_status(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

std::string_view scheme_of(std::string_view url) {
  std::size_t colon = url.find(':');
  return colon == std::string_view::npos ? std::string_view() : url.substr(0, colon);
}

// The absolute target of a Location header, resolved against the URL that answered.
std::optional<std::string> resolve_location(const std::string& current_url, const std::string& location) {
  CURLU* url = curl_url();
  if (url == nullptr) return std::nullopt;
  std::optional<std::string> target;
  if (curl_url_set(url, CURLUPART_URL, current_url.c_str(), 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_URL, location.c_str(), CURLU_URLENCODE) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK) target = text;
    curl_free(text);
  }
  curl_url_cleanup(url);
  return target;
}

// Scheme, host and port: what a browser calls the origin of an address.
bool same_origin(std::string_view first, std::string_view second) {
  auto one = net::parse_url(first);
  auto other = net::parse_url(second);
  return one && other && one->scheme == other->scheme && one->host == other->host && one->port == other->port;
}

// The state of one hop of one request, shared with libcurl's callbacks.
struct Hop {
  CURL* handle = nullptr;
  const HttpClient::HeadHandler* on_head = nullptr;
  const HttpClient::ChunkHandler* on_chunk = nullptr;
  std::string url;
  bool may_redirect = true;
  std::chrono::milliseconds timeout{};

  HttpResponseHead head;              // the block being read, then the final head
  bool head_delivered = false;
  std::optional<std::string> redirect_to;
  bool redirect_refused = false;      // a redirect beyond the limit or to another protocol
  std::optional<std::string> downgrade_to;  // a redirect from https to http, refused
  bool same_origin_only = false;            // an upload's request: its body is for this origin alone
  std::optional<std::string> elsewhere_to;  // a redirect to another origin, refused
  // An exception thrown in a callback (by a handler, or an allocation) must not unwind
  // through libcurl's C frames: it is kept here, the transfer is stopped with the
  // callback's error code, and it is thrown again once curl_easy_perform has returned.
  std::exception_ptr failure;
  bool stopped = false;
  bool timed_out = false;
  const std::stop_token* cancel = nullptr;
  const HttpClient::SentHandler* on_sent = nullptr;
  bool cancelled = false;
  bool request_sent = false;
  curl_off_t bytes_sent = 0;          // of a request body
  Clock::time_point last_activity = Clock::now();
};

std::size_t read_header_line(Hop& hop, char* data, std::size_t length) {
  hop.last_activity = Clock::now();
  if (hop.head_delivered || hop.redirect_to) return length;  // trailers, or a redirect's rest
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    hop.head = HttpResponseHead{};
    std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1, 3);
      long status = 0;
      for (char digit : code) {
        if (digit < '0' || digit > '9') break;
        status = status * 10 + (digit - '0');
      }
      hop.head.status = status;
    }
    return length;
  }
  std::string_view content = trim_whitespace(line);
  if (!content.empty()) {
    std::size_t colon = content.find(':');
    if (colon != std::string_view::npos) {
      hop.head.headers.emplace_back(std::string(trim_whitespace(content.substr(0, colon))),
                                    std::string(trim_whitespace(content.substr(colon + 1))));
    }
    return length;
  }
  // The blank line that ends a head.
  if (hop.head.status >= 100 && hop.head.status < 200) return length;  // an interim answer
  // A proxy's demand for a sign-in: libcurl answers it with the proxy's account when it has
  // one and reads the next answer; otherwise it stays the last head, which is no answer of
  // the server's.
  if (hop.head.status == 407) return length;
  if (is_redirect_status(hop.head.status)) {
    if (auto location = hop.head.header("Location")) {
      auto target = resolve_location(hop.url, *location);
      std::string_view scheme = target ? scheme_of(*target) : std::string_view();
      if (!hop.may_redirect || (target && scheme != "http" && scheme != "https")) {
        hop.redirect_refused = true;
        return 0;
      }
      // Leaving https would hand the rest of the exchange to anyone on the way, who could
      // then serve a feed whose digests match an archive of their own.
      if (target && scheme == "http" && scheme_of(hop.url) == "https") {
        hop.downgrade_to = std::move(target);
        return 0;
      }
      // An upload is meant for the server it was sent to: a redirect elsewhere would hand
      // the body (a problem report with its log) to a host of the answer's choosing.
      if (target && hop.same_origin_only && !same_origin(hop.url, *target)) {
        hop.elsewhere_to = std::move(target);
        return 0;
      }
      if (target) {
        hop.redirect_to = std::move(target);
        return length;
      }
    }
  }
  hop.head_delivered = true;
  if (hop.on_head != nullptr && *hop.on_head && !(*hop.on_head)(hop.head)) {
    hop.stopped = true;
    return 0;
  }
  return length;
}

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& hop = *static_cast<Hop*>(user);
  try {
    return read_header_line(hop, data, size * count);
  } catch (...) {
    hop.failure = std::current_exception();
    return 0;
  }
}

std::size_t read_body_piece(Hop& hop, char* data, std::size_t length) {
  hop.last_activity = Clock::now();
  if (hop.cancel->stop_requested()) {
    hop.cancelled = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (hop.redirect_to || !hop.head_delivered) return length;
  if (hop.on_chunk != nullptr && *hop.on_chunk && !(*hop.on_chunk)(std::span<const char>(data, length))) {
    hop.stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // Time spent in our own handler (waiting on a full progress channel, say) is not the
  // server's silence.
  hop.last_activity = Clock::now();
  return length;
}

std::size_t on_body_piece(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& hop = *static_cast<Hop*>(user);
  try {
    return read_body_piece(hop, data, size * count);
  } catch (...) {
    hop.failure = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
}

// libcurl has no read time-out of its own: this watches the time since the request went out
// or since the last byte moved (a request body going out counts). The connect phase (TCP,
// proxy, TLS) has its own time-out.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) noexcept {
  auto& hop = *static_cast<Hop*>(user);
  if (hop.cancel->stop_requested()) {
    hop.cancelled = true;
    return 1;
  }
  Clock::time_point now = Clock::now();
  if (uploaded != hop.bytes_sent) {
    hop.bytes_sent = uploaded;
    hop.last_activity = now;
  }
  if (!hop.request_sent) {
    curl_off_t sent_after = 0;
    if (curl_easy_getinfo(hop.handle, CURLINFO_PRETRANSFER_TIME_T, &sent_after) != CURLE_OK || sent_after == 0) return 0;
    hop.request_sent = true;
    if (hop.last_activity < now) hop.last_activity = now;
    if (hop.on_sent != nullptr) {
      curl_off_t connect_time = 0;
      (void)curl_easy_getinfo(hop.handle, CURLINFO_CONNECT_TIME_T, &connect_time);
      try {
        (*hop.on_sent)(std::chrono::microseconds(connect_time));
      } catch (...) {
        hop.failure = std::current_exception();
        return 1;
      }
    }
    return 0;
  }
  if (now - hop.last_activity > hop.timeout) {
    hop.timed_out = true;
    return 1;
  }
  return 0;
}

// An easy handle borrowed from the client's pool for one hop of one request.
struct EasyHandle {
  EasyHandle(ConnectionPool& lender, std::string wanted_destination)
      : pool(lender), destination(std::move(wanted_destination)), handle(lender.take_handle(destination)) {}
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  ~EasyHandle() {
    if (handle != nullptr) pool.give_back(handle, std::move(destination));  // before the header list it points at goes
    curl_slist_free_all(headers);
  }
  ConnectionPool& pool;
  std::string destination;
  CURL* handle;
  curl_slist* headers = nullptr;
};

// Where a request's connection goes: the URL's scheme and authority, and the proxy in
// between (a connection through a proxy is no connection to the server, and back).
std::string destination_of(std::string_view url, std::string_view proxy) {
  std::size_t authority = url.find("://");
  std::size_t path = authority == std::string_view::npos ? std::string_view::npos : url.find_first_of("/?#", authority + 3);
  std::string destination(url.substr(0, path));
  if (!proxy.empty()) {
    destination += " via ";
    destination += proxy;
  }
  return destination;
}

// The ways to try for a request to `url`, in order: the explicit proxy (or direct, for the
// other scheme); libcurl's own reading of the variables where they decide; else the
// system's answer for the origin.
std::vector<ProxyRoute> routes_for(const HttpClient::State& state, const std::string& url) {
  std::string_view scheme = scheme_of(url);
  if (state.proxy_scheme) {
    const bool through_proxy = scheme == (*state.proxy_scheme == ProxyScheme::http ? "http" : "https");
    return {ProxyRoute{false, through_proxy ? state.proxy : std::string()}};
  }
  auto parsed = net::parse_url(url);
  const std::string host = parsed ? parsed->hostname() : std::string();
  auto variables = [&state](const char* name) -> std::optional<std::string> {
    auto found = state.proxy_variables.find(name);
    if (found == state.proxy_variables.end()) return std::nullopt;
    return found->second;
  };
  if (auto decided = environment_decision(scheme, host, variables)) return {ProxyRoute{true, std::move(*decided)}};
  return state.pool->system_proxies.routes_for(url, state.system_proxies);
}

// A proxy that could not be reached at all: the next way of the list is tried, as a browser
// does with a PAC answer "PROXY a; PROXY b; DIRECT".
bool proxy_unreachable(CURLcode code) {
  return code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_OPERATION_TIMEDOUT;
}

std::string header_line(const std::string& name, const std::string& value) {
  // libcurl drops "Name:" with nothing after it; "Name;" sends the header with no value.
  return value.empty() ? name + ";" : name + ": " + value;
}

std::string seconds_text(std::chrono::milliseconds timeout) {
  auto milliseconds = timeout.count();
  if (milliseconds % 1000 == 0) return std::to_string(milliseconds / 1000) + " s";
  return std::to_string(milliseconds) + " ms";
}

// A request body and its type.
// ---- prompt cancellation ------------------------------------------------------------------
// libcurl looks at the stop token only from its progress callback, which a silent
// connection reaches about once a second. A request that is cancelled because another
// address answered first (download/mirror_set) would hold its thread that long. So the
// sockets a request opens are registered with the request's number; a stop shuts them down,
// and libcurl, woken by that, ends the transfer at once. A socket is only ever shut down by
// the request that opened it while it is still open: the number guards against a closed
// socket's descriptor being reused by another request.
struct OpenSockets {
  std::mutex lock;
  std::unordered_map<curl_socket_t, std::uint64_t> owner;  // socket -> the request that opened it
  std::uint64_t next_request = 1;
};

OpenSockets& open_sockets() {
  // Never destroyed: pooled connections are closed by libcurl after the last request.
  static auto* sockets = new OpenSockets();
  return *sockets;
}

struct SocketOwner {
  std::uint64_t request = 0;
  std::vector<curl_socket_t> opened;  // under open_sockets().lock
};

curl_socket_t open_request_socket(void* user, curlsocktype, curl_sockaddr* address) noexcept {
  auto& owner = *static_cast<SocketOwner*>(user);
#ifdef SOCK_CLOEXEC
  curl_socket_t socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (socket == CURL_SOCKET_BAD) return socket;
#else
  // macOS has no SOCK_CLOEXEC: the flag follows at once (the installer starts 7z).
  curl_socket_t socket = ::socket(address->family, address->socktype, address->protocol);
  if (socket == CURL_SOCKET_BAD) return socket;
  (void)::fcntl(socket, F_SETFD, FD_CLOEXEC);
#endif
  auto& sockets = open_sockets();
  std::lock_guard guard(sockets.lock);
  sockets.owner[socket] = owner.request;
  owner.opened.push_back(socket);
  return socket;
}

int close_request_socket(void*, curl_socket_t socket) noexcept {
  auto& sockets = open_sockets();
  {
    std::lock_guard guard(sockets.lock);
    sockets.owner.erase(socket);
  }
  return ::close(socket);
}

void shut_down_sockets_of(const SocketOwner& owner) {
  auto& sockets = open_sockets();
  std::lock_guard guard(sockets.lock);
  for (curl_socket_t socket : owner.opened) {
    auto found = sockets.owner.find(socket);
    if (found != sockets.owner.end() && found->second == owner.request) ::shutdown(socket, SHUT_RDWR);
  }
}

struct Upload {
  std::string_view content_type;
  const std::string* body = nullptr;
};

Result<HttpTransfer> run_request(const HttpClient::State& state, const std::stop_token& stop, std::string_view url,
                                 const HttpHeaders& headers, std::optional<Upload> upload, const HttpClient::HeadHandler& on_head,
                                 const HttpClient::ChunkHandler& on_chunk, bool head_only = false,
                                 const HttpClient::SentHandler* on_sent = nullptr) {
  // libcurl takes only addresses already in their serialised form: a blank in a feed's
  // location must reach the server as %20, as a browser would send it.
  auto parsed = net::parse_url(url);
  if (!parsed) return fail(ErrorKind::network, parsed.error().text());
  std::string current_url = parsed->href();
  const bool uploading = upload.has_value();
  auto cancelled = [] { return fail(ErrorKind::cancelled, std::string(transfer_cancelled_text)); };
  std::vector<ProxyRoute> routes;  // the ways to the current address, tried in order
  std::size_t route_index = 0;
  for (long hops = 0;;) {
    if (stop.stop_requested()) return cancelled();
    if (route_index == 0) routes = routes_for(state, current_url);
    const ProxyRoute& route = routes[route_index];
    EasyHandle easy(*state.pool, destination_of(current_url, route.proxy));
    if (easy.handle == nullptr) return fail(ErrorKind::network, "failed to start a request: out of memory");
    CURL* handle = easy.handle;
    Hop hop;
    hop.handle = handle;
    hop.on_head = &on_head;
    hop.on_chunk = &on_chunk;
    hop.url = current_url;
    hop.may_redirect = hops < max_redirects;
    hop.same_origin_only = uploading;
    hop.timeout = state.timeout;
    hop.cancel = &stop;
    hop.on_sent = on_sent;
    char error_text[CURL_ERROR_SIZE] = {};
    for (const auto& [name, value] : headers) easy.headers = curl_slist_append(easy.headers, header_line(name, value).c_str());
    if (upload) {
      easy.headers = curl_slist_append(easy.headers, ("Content-Type: " + std::string(upload->content_type)).c_str());
      // libcurl would otherwise wait for a "100 Continue" before sending a larger body.
      easy.headers = curl_slist_append(easy.headers, "Expect:");
      curl_easy_setopt(handle, CURLOPT_POST, 1L);
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, upload->body->data());
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload->body->size()));
    }
    if (head_only) curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(handle, CURLOPT_URL, current_url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_SHARE, state.pool->share);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    if (state.send_user_agent) curl_easy_setopt(handle, CURLOPT_USERAGENT, installer_user_agent.data());
    if (easy.headers != nullptr) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, easy.headers);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(1, static_cast<long>(state.connect_timeout.count())));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 0L);
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, state.receive_buffer_bytes);
    curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN, idle_connection_seconds);
    // TLS 1.3 first: its handshake takes one round trip where 1.2 takes two, and its session
    // tickets (kept in the pool's share) let the run's later connections resume. Nothing
    // older than 1.2 is offered.
    curl_easy_setopt(handle, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT));
    // HTTP/1.1 throughout, also where the server offers HTTP/2: parallel ranges keep
    // connections, and congestion windows, of their own, and one protocol for the whole run
    // lets a range take the connection the feed came over (libcurl does not hand an
    // HTTP/2 connection to a request that wants HTTP/1.1). For the feed and the small files
    // HTTP/2 measured no faster across a distant link (bench/wan, docs/installation.md).
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (state.certificate_authorities_file) {
      curl_easy_setopt(handle, CURLOPT_CAINFO, state.certificate_authorities_file->c_str());
      curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, so each hop gets its own proxy
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header_line);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body_piece);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &hop);
    SocketOwner socket_owner;
    {
      std::lock_guard guard(open_sockets().lock);
      socket_owner.request = open_sockets().next_request++;
    }
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &open_request_socket);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &socket_owner);
    curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, &close_request_socket);
    curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, nullptr);
    if (!route.libcurl_detection) {
      // An empty proxy also keeps libcurl from reading the proxy variables by itself, and an
      // empty no-proxy list keeps NO_PROXY from bypassing the chosen proxy.
      curl_easy_setopt(handle, CURLOPT_PROXY, route.proxy.c_str());
      curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
    }
    // The account in the proxy's address is offered in whatever scheme the proxy asks for
    // (Basic, Digest, NTLM, Negotiate), never sent before it asks.
    curl_easy_setopt(handle, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_ANY));

    CURLcode code = CURLE_OK;
    {
      std::stop_callback wake(stop, [&socket_owner] { shut_down_sockets_of(socket_owner); });
      code = curl_easy_perform(handle);
    }
    if (hop.failure) std::rethrow_exception(hop.failure);
    // A transfer broken off by the shutdown of its socket was cancelled, whatever libcurl saw.
    if (hop.cancelled || (code != CURLE_OK && stop.stop_requested())) return cancelled();
    if (hop.stopped) return HttpTransfer{std::move(hop.head), true};
    // Once the head has gone to the handler, what goes wrong is a body that broke; before,
    // no answer arrived.
    const ErrorKind kind = hop.head_delivered ? ErrorKind::broken_body : ErrorKind::network;
    if (hop.timed_out) {
      return fail(kind, "operation timed out: nothing received from " + current_url + " for " + seconds_text(state.timeout));
    }
    if (hop.downgrade_to) {
      return fail(kind, "redirect from " + current_url + " to " + *hop.downgrade_to + " refused: it leaves https");
    }
    if (hop.elsewhere_to) {
      return fail(kind,
                  "redirect from " + current_url + " to " + *hop.elsewhere_to + " refused: it leaves the origin of the upload");
    }
    if (hop.redirect_refused) {
      return fail(kind, hop.may_redirect ? "redirect from " + current_url + " to a location that is not http or https"
                                         : "too many redirects: more than " + std::to_string(max_redirects));
    }
    long connect_status = 0;
    curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &connect_status);
    if (!hop.head_delivered && (connect_status == 407 || (code == CURLE_OK && hop.head.status == 407))) {
      const std::string proxy = route.proxy.empty() ? std::string("of the network") : route.proxy;
      return fail(ErrorKind::proxy_sign_in,
                  "proxy " + proxy + " asks for a sign-in (407 Proxy Authentication Required)" +
                      (route.proxy.find('@') == std::string::npos ? "" : "; it refused the account given"));
    }
    if (code != CURLE_OK) {
      const std::string reason = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
      if (!route.libcurl_detection && !route.proxy.empty() && !hop.head_delivered && route_index + 1 < routes.size() &&
          proxy_unreachable(code)) {
        const ProxyRoute& next = routes[route_index + 1];
        logging::root().info("proxy {} for {} failed ({}); trying {}", util::mask_address_secrets(route.proxy),
                             origin_of(current_url), util::mask_address_secrets(reason),
                             next.proxy.empty() ? std::string("direct") : util::mask_address_secrets(next.proxy));
        state.pool->system_proxies.mark_unreachable(route.proxy);
        ++route_index;
        continue;
      }
      return fail(kind, reason);
    }
    if (!hop.redirect_to) {
      if (!hop.head_delivered) return fail(ErrorKind::network, "no response from " + current_url);
      return HttpTransfer{std::move(hop.head), false};
    }
    if (upload && hop.head.status != 307 && hop.head.status != 308) upload.reset();
    current_url = std::move(*hop.redirect_to);
    ++hops;
    route_index = 0;
  }
}

Result<HttpResponse> whole_response(Result<HttpTransfer> transfer, std::string& body) {
  if (!transfer) return std::unexpected(std::move(transfer.error()));
  return HttpResponse{std::move(transfer->head), std::move(body)};
}

}  // namespace

Result<HttpTransfer> HttpClient::get(std::string_view url, const HttpHeaders& headers, const HeadHandler& on_head,
                                     const ChunkHandler& on_chunk) const {
  return run_request(*state_, stop_, url, headers, std::nullopt, on_head, on_chunk, false, on_sent_.get());
}

void HttpClient::open_spare_connection(std::string_view url) const {
  (void)run_request(*state_, stop_, url, {}, std::nullopt, nullptr, nullptr, true);
}

HttpClient HttpClient::when_request_sent(SentHandler handler) const {
  HttpClient copy = *this;
  copy.on_sent_ = handler ? std::make_shared<const SentHandler>(std::move(handler)) : nullptr;
  return copy;
}

HttpClient HttpClient::cancelled_by(std::stop_token stop) const {
  HttpClient copy = *this;
  copy.stop_ = std::move(stop);
  return copy;
}

Result<HttpResponse> HttpClient::fetch(std::string_view url, const HttpHeaders& headers) const {
  std::string body;
  auto transfer = get(url, headers, nullptr, [&body](std::span<const char> piece) {
    body.append(piece.data(), piece.size());
    return true;
  });
  return whole_response(std::move(transfer), body);
}

Result<HttpResponse> HttpClient::post(std::string_view url, std::string_view content_type, const std::string& body,
                                      std::size_t largest_answer_bytes) const {
  std::string answer;
  auto transfer = run_request(*state_, stop_, url, {}, Upload{content_type, &body}, nullptr,
                              [&answer, largest_answer_bytes](std::span<const char> piece) {
                                if (piece.size() > largest_answer_bytes - answer.size()) {
                                  answer.append(piece.data(), largest_answer_bytes - answer.size());
                                  return false;
                                }
                                answer.append(piece.data(), piece.size());
                                return true;
                              });
  return whole_response(std::move(transfer), answer);
}

Error http_status_error(long status) { return Error(ErrorKind::http_status, "HTTP status " + std::to_string(status)); }

std::string_view reason_phrase(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

}  // namespace loftwise::net
