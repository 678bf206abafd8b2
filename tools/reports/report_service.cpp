#include "reports/report_service.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

#include "reports/dashboard_api.hpp"
#include "reports/report_intake.hpp"
#include "reports/received_bytes.hpp"
#include "reports/report_json.hpp"
#include "reports/service_log.hpp"

namespace loftwise::reports {
namespace {

// httplib serves an accepted connection in a private member function. This service accepts
// its connections itself, to know each one's socket and give it a deadline for its whole
// head and body (httplib's own time-outs restart with every byte, so a client that trickles
// one byte every few seconds would hold a worker for ever); the member is reached through an
// explicit instantiation, which the language lets name a private member.
struct ServeConnectionTag {
  using Member = bool (httplib::Server::*)(socket_t);
};
ServeConnectionTag::Member member_of(ServeConnectionTag);
template <class Tag, typename Tag::Member Chosen>
struct MemberOf {
  friend typename Tag::Member member_of(Tag) { return Chosen; }
};
template struct MemberOf<ServeConnectionTag, &httplib::Server::process_and_close_socket>;

class PublicServer final : public httplib::Server {
 public:
  socket_t listening_socket() const { return svr_sock_; }
};

// Sockets with the moment by which their request must have arrived and the bytes httplib may
// read of it; a watchdog shuts down those that are late or have been read further, which ends whatever read
// httplib is waiting in. The sockets watched are duplicates owned by the worker, so a number
// the watchdog shuts down is never one that httplib has closed and the system has given to a
// new connection.
class ConnectionDeadlines {
 public:
  ConnectionDeadlines() : watchdog_([this](const std::stop_token& stop) { run(stop); }) {}
  ~ConnectionDeadlines() { watchdog_.request_stop(); }
  ConnectionDeadlines(const ConnectionDeadlines&) = delete;
  ConnectionDeadlines& operator=(const ConnectionDeadlines&) = delete;

  void watch(int socket, std::chrono::steady_clock::time_point deadline, std::uint64_t largest_read) {
    std::lock_guard hold(lock_);
    limits_[socket] = {deadline, largest_read};
  }
  void forget(int socket) {
    std::lock_guard hold(lock_);
    limits_.erase(socket);
  }

 private:
  struct Limit {
    std::chrono::steady_clock::time_point deadline;
    std::uint64_t largest_read;
  };

  void run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      // Often enough that a flood of headers is cut within a few megabytes.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto now = std::chrono::steady_clock::now();
      std::lock_guard hold(lock_);
      for (auto entry = limits_.begin(); entry != limits_.end();) {
        auto read = bytes_read_from(entry->first);
        if (entry->second.deadline <= now || (read && *read > entry->second.largest_read)) {
          ::shutdown(entry->first, SHUT_RDWR);
          entry = limits_.erase(entry);
        } else {
          ++entry;
        }
      }
    }
  }

  std::mutex lock_;
  std::unordered_map<int, Limit> limits_;
  std::jthread watchdog_;
};

// The bytes httplib may read of a request before its head is whole: the request line and
// headers of any installer or browser fit many times over, with room for the part of the body
// that one read takes along.
constexpr std::uint64_t largest_head = 128 * 1024;

// The worker's connection, for the request handlers that move its deadline on.
thread_local int current_connection = -1;

// A token bucket per client address: `per_minute` requests at once, refilled at that rate.
// The addresses live only here, in memory, for as long as their bucket is not full.
class RateLimiter {
 public:
  explicit RateLimiter(int per_minute) : per_minute_(per_minute) {}

  bool allow(const std::string& address) {
    if (per_minute_ <= 0) return true;
    auto now = std::chrono::steady_clock::now();
    std::lock_guard hold(lock_);
    if (buckets_.size() > 100000) forget_full(now);
    auto [entry, added] = buckets_.try_emplace(address, Bucket{static_cast<double>(per_minute_), now});
    auto& bucket = entry->second;
    bucket.tokens = std::min<double>(per_minute_, bucket.tokens + refilled(bucket, now));
    bucket.updated = now;
    if (bucket.tokens < 1.0) return false;
    bucket.tokens -= 1.0;
    return true;
  }

 private:
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point updated;
  };
  double refilled(const Bucket& bucket, std::chrono::steady_clock::time_point now) const {
    return std::chrono::duration<double>(now - bucket.updated).count() * per_minute_ / 60.0;
  }
  void forget_full(std::chrono::steady_clock::time_point now) {
    std::erase_if(buckets_, [&](const auto& entry) { return entry.second.tokens + refilled(entry.second, now) >= per_minute_; });
  }

  int per_minute_;
  std::mutex lock_;
  std::unordered_map<std::string, Bucket> buckets_;
};

// Accepted connections waiting for a worker; bounded, so that a flood is refused at the door.
class ConnectionQueue {
 public:
  explicit ConnectionQueue(std::size_t capacity) : capacity_(capacity) {}
  bool push(int socket) {
    std::lock_guard hold(lock_);
    if (closed_ || waiting_.size() >= capacity_) return false;
    waiting_.push_back(socket);
    ready_.notify_one();
    return true;
  }
  std::optional<int> pop() {
    std::unique_lock hold(lock_);
    ready_.wait(hold, [this] { return closed_ || !waiting_.empty(); });
    if (waiting_.empty()) return std::nullopt;
    int socket = waiting_.front();
    waiting_.pop_front();
    return socket;
  }
  void close() {
    std::lock_guard hold(lock_);
    closed_ = true;
    ready_.notify_all();
  }

 private:
  std::size_t capacity_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<int> waiting_;
  bool closed_ = false;
};

// The client's address, from the connection itself (httplib fills the request's only after
// the headers); used for the rate limit alone.
std::string peer_address(int socket) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (socket < 0 || ::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text, sizeof text);
  }
  return text;
}

// SO_REUSEADDR alone: httplib's own choice, SO_REUSEPORT, would let a second instance (or
// another program of the same user) bind the same port and take half of its connections
// without a word, and leaves connections behind that keep other servers off the port.
void reuse_address_only(socket_t socket) {
  int on = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

std::string utc_day(std::chrono::system_clock::time_point moment) { return utc_time_text(moment).substr(0, 10); }

void answer_text(httplib::Response& response, int status, const std::string& text) {
  response.status = status;
  response.set_content(text + "\n", "text/plain; charset=utf-8");
}

std::string dumped(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string utc_time_text(std::chrono::system_clock::time_point moment) {
  auto seconds = std::chrono::system_clock::to_time_t(moment);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

Result<ListenAddress> parse_listen_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return fail("expected ADDRESS:PORT, got " + std::string(text));
  std::string host(text.substr(0, colon));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port_text = text.substr(colon + 1);
  int port = 0;
  auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (error != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return fail("bad port in " + std::string(text));
  }
  return ListenAddress{host, port};
}

struct ReportService::State {
  State(ReportStore& target, ServeOptions chosen)
      : store(target), options(std::move(chosen)), limiter(options.rate_limit_per_minute), queue(options.waiting_connections) {}

  ReportStore& store;
  ServeOptions options;
  PublicServer public_server;
  httplib::Server admin_server;
  RateLimiter limiter;
  ConnectionQueue queue;
  std::unique_ptr<ConnectionDeadlines> deadlines;
  int public_port = 0;
  int admin_port = 0;
  std::jthread accepting;
  std::vector<std::jthread> workers;
  std::jthread admin_thread;
  std::jthread retention;
  std::mutex retention_lock;
  std::condition_variable retention_wake;
  bool started = false;

  void route_public();
  void route_admin();
  void count_tracking_hit(const std::string& target, httplib::Response& response);
  void accept_connections(const std::stop_token& stop);
  void serve_connections();
  void purge_daily(const std::stop_token& stop);
};

void ReportService::State::route_public() {
  auto& server = public_server;
  server.set_socket_options(reuse_address_only);
  server.set_payload_max_length(options.largest_body);
  server.set_keep_alive_max_count(1);  // one request a connection: its deadline covers it all
  server.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(options.header_timeout) + std::chrono::seconds(1));
  server.set_write_timeout(std::chrono::seconds(10));

  server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    // The address counts the client's requests and is forgotten; it is never stored or logged.
    if (!limiter.allow(request.remote_addr)) {
      answer_text(response, 429, "too many requests");
      return httplib::Server::HandlerResponse::Handled;
    }
    // httplib would inflate an encoded body whole into memory before any limit applies.
    if (request.has_header("Content-Encoding") && request.get_header_value("Content-Encoding") != "identity") {
      answer_text(response, 415, "Content-Encoding is not accepted");
      return httplib::Server::HandlerResponse::Handled;
    }
    // httplib reads a chunked body whole, past any limit: a body comes with its length (the
    // installer's always does).
    if (request.has_header("Transfer-Encoding")) {
      answer_text(response, 411, "a request body needs a Content-Length");
      return httplib::Server::HandlerResponse::Handled;
    }
    // httplib reads and drops an oversized body before it refuses it: refused from the head.
    if (request.has_header("Content-Length")) {
      auto length = request.get_header_value<std::uint64_t>("Content-Length");
      if (length > options.largest_body) {
        answer_text(response, 413, "the request body is larger than " + std::to_string(options.largest_body >> 20) + " MiB");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    if (current_connection >= 0 && deadlines) {
      deadlines->watch(current_connection, std::chrono::steady_clock::now() + options.body_timeout,
                       largest_head + options.largest_body);
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.Get("/bugreport/BugReport.php", [this](const httplib::Request& request, httplib::Response& response) {
    if (request.get_param_value("reqType") != "getconfig") return answer_text(response, 400, "reqType must be getconfig");
    nlohmann::ordered_json answer = {{"version", 2}, {"server_url", options.public_url + "/reports"}};
    response.set_content(answer.dump(), "application/json");
  });

  server.Post("/reports", [this](const httplib::Request& request, httplib::Response& response) {
    if (!request.is_multipart_form_data()) return answer_text(response, 400, "expected a multipart/form-data body");
    FormFields fields;
    for (const auto& [name, part] : request.files) {
      fields.emplace(name, FormField{part.content, part.filename.empty() ? std::nullopt : std::optional(part.filename)});
    }
    auto report = read_report_form(fields, utc_time_text(std::chrono::system_clock::now()), options.inflate);
    if (!report) return answer_text(response, 400, report.error().text());
    auto added = store.add_report(*report);
    if (!added) {
      log_line(LogLevel::error, "report " + report->guid + " not stored: " + added.error().text());
      return answer_text(response, 503, "the report could not be stored now; try again later");
    }
    if (*added) log_line(LogLevel::info, "report " + report->guid + " stored: " + report->signature);
    answer_text(response, 200, *added ? "report received" : "report already received");
  });

  server.Get("/track/.*", [this](const httplib::Request& request, httplib::Response& response) {
    count_tracking_hit(request.target, response);
  });

  // httplib's own refusals have no body: each gets its one line.
  server.set_error_handler([this](const httplib::Request& request, httplib::Response& response) {
    // The page appends "?state=" to a tracking address that may hold a query already, and
    // httplib refuses a target with a second "?" from its request line, before the headers
    // and the routes. The line it read is all a tracking hit needs: such a hit is counted
    // here, under the same rate limit, and the connection closes with the answer.
    if (response.status == 400 && request.method == "GET" && request.target.starts_with("/track/") &&
        std::count(request.target.begin(), request.target.end(), '?') > 1) {
      if (!limiter.allow(peer_address(current_connection))) return answer_text(response, 429, "too many requests");
      response.status = 200;
      return count_tracking_hit(request.target, response);
    }
    if (!response.body.empty()) return;
    if (response.status == 413) {
      answer_text(response, 413, "the request body is larger than " + std::to_string(options.largest_body >> 20) + " MiB");
    } else if (response.status == 404) {
      answer_text(response, 404, "not found");
    } else if (response.status == 400) {
      answer_text(response, 400, "bad request");
    }
  });
}

void ReportService::State::count_tracking_hit(const std::string& target, httplib::Response& response) {
  auto hit = read_tracking_target(target);
  if (!hit) return answer_text(response, 400, hit.error().text());
  auto counted = store.count_hit(utc_day(std::chrono::system_clock::now()), hit->state, hit->installer);
  if (!counted) {
    log_line(LogLevel::error, "tracking hit not counted: " + counted.error().text());
    return answer_text(response, 503, "not counted now; try again later");
  }
  response.set_header("Cache-Control", "no-store");
  response.set_content("<!DOCTYPE html><html><head><title>ok</title></head><body></body></html>\n", "text/html; charset=utf-8");
}

void ReportService::State::route_admin() {
  // An answer leaves in two writes (its head, then its body); with Nagle's wait on, the body
  // waits for the client's delayed acknowledgement of the head, 40 ms on Linux, on every
  // request of a kept-alive connection after the first, which is how the page asks. Accepted
  // connections take the option from the listening socket.
  admin_server.set_socket_options([](socket_t socket) {
    reuse_address_only(socket);
    int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  });
  admin_server.Get("/health", [this](const httplib::Request&, httplib::Response& response) {
    auto count = store.report_count();
    if (!count) return answer_text(response, 503, count.error().text());
    response.set_content(dumped({{"status", "ok"}, {"reports", *count}}), "application/json");
  });
  admin_server.Get("/api/failures", [this](const httplib::Request& request, httplib::Response& response) {
    auto groups = store.failure_groups(request.get_param_value("since"), request.get_param_value("installer_version"));
    if (!groups) return answer_text(response, 503, groups.error().text());
    response.set_content(dumped(groups_json(*groups)), "application/json");
  });
  admin_server.Get("/api/funnel", [this](const httplib::Request& request, httplib::Response& response) {
    auto funnel = store.funnel(request.get_param_value("since"));
    if (!funnel) return answer_text(response, 503, funnel.error().text());
    response.set_content(dumped(funnel_json(*funnel)), "application/json");
  });
  admin_server.Get("/api/reports/([0-9a-fA-F-]{36})", [this](const httplib::Request& request, httplib::Response& response) {
    auto report = store.find_report(request.matches[1].str());
    if (!report) return answer_text(response, 503, report.error().text());
    if (!*report) return answer_text(response, 404, "no such report");
    response.set_content(dumped(report_json(**report)), "application/json");
  });
  static const std::vector<DashboardFile> no_page;
  route_dashboard(admin_server, store, options.dashboard_files ? *options.dashboard_files : no_page);
}

void ReportService::State::accept_connections(const std::stop_token& stop) {
  const int listening = public_server.listening_socket();
  while (!stop.stop_requested()) {
    pollfd waiting{listening, POLLIN, 0};
    if (::poll(&waiting, 1, 100) <= 0) continue;
    int connection = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    int on = 1;
    ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (!queue.push(connection)) ::close(connection);
  }
}

void ReportService::State::serve_connections() {
  const auto serve = member_of(ServeConnectionTag{});
  while (auto connection = queue.pop()) {
    int watched = ::dup(*connection);
    if (watched >= 0) deadlines->watch(watched, std::chrono::steady_clock::now() + options.header_timeout, largest_head);
    current_connection = watched;
    (public_server.*serve)(*connection);  // closes the connection's own socket
    current_connection = -1;
    if (watched >= 0) {
      deadlines->forget(watched);
      ::close(watched);
    }
  }
}

void ReportService::State::purge_daily(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(24) * options.retention_days;
    auto purged = store.purge_before(utc_time_text(cutoff));
    if (!purged) {
      log_line(LogLevel::error, "purge failed: " + purged.error().text());
    } else if (purged->reports > 0 || purged->hit_rows > 0) {
      log_line(LogLevel::info, "purged " + std::to_string(purged->reports) + " reports and " + std::to_string(purged->hit_rows) +
                                   " tracking rows older than " + std::to_string(options.retention_days) + " days");
    }
    // A day's wait that a stop ends at once.
    std::unique_lock hold(retention_lock);
    bool stopping = false;
    std::stop_callback wake(stop, [this, &stopping] {
      std::lock_guard waking(retention_lock);
      stopping = true;
      retention_wake.notify_all();
    });
    retention_wake.wait_for(hold, std::chrono::hours(24), [&stopping] { return stopping; });
  }
}

ReportService::ReportService(ReportStore& store, ServeOptions options)
    : state_(std::make_unique<State>(store, std::move(options))) {}

ReportService::~ReportService() { stop(); }

Result<> ReportService::start() {
  auto& state = *state_;
  while (!state.options.public_url.empty() && state.options.public_url.back() == '/') state.options.public_url.pop_back();
  state.route_public();
  state.route_admin();

  const auto& public_listen = state.options.public_listen;
  if (public_listen.port == 0) {
    state.public_port = state.public_server.bind_to_any_port(public_listen.host);
  } else if (state.public_server.bind_to_port(public_listen.host, public_listen.port)) {
    state.public_port = public_listen.port;
  }
  if (state.public_port <= 0) return fail("cannot listen on " + public_listen.host + ":" + std::to_string(public_listen.port));
  // httplib listens with a backlog of 5; hundreds of installers connecting at once need more.
  ::listen(state.public_server.listening_socket(), 1024);

  const auto& admin_listen = state.options.admin_listen;
  if (admin_listen.port == 0) {
    state.admin_port = state.admin_server.bind_to_any_port(admin_listen.host);
  } else if (state.admin_server.bind_to_port(admin_listen.host, admin_listen.port)) {
    state.admin_port = admin_listen.port;
  }
  if (state.admin_port <= 0) {
    state.public_server.stop();
    return fail("cannot listen on " + admin_listen.host + ":" + std::to_string(admin_listen.port));
  }

  state.deadlines = std::make_unique<ConnectionDeadlines>();
  for (int index = 0; index < std::max(1, state.options.workers); ++index)
    state.workers.emplace_back([&state] { state.serve_connections(); });
  state.accepting = std::jthread([&state](const std::stop_token& stop) { state.accept_connections(stop); });
  state.admin_thread = std::jthread([&state] { state.admin_server.listen_after_bind(); });
  if (state.options.retention_days > 0)
    state.retention = std::jthread([&state](const std::stop_token& stop) { state.purge_daily(stop); });
  state.started = true;
  return {};
}

int ReportService::public_port() const { return state_->public_port; }
int ReportService::admin_port() const { return state_->admin_port; }

void ReportService::stop() {
  auto& state = *state_;
  if (!state.started) return;
  state.started = false;
  state.accepting = {};  // requests its stop and joins it
  state.queue.close();
  for (auto& worker : state.workers) worker.join();
  state.workers.clear();
  state.public_server.stop();
  state.admin_server.stop();
  if (state.admin_thread.joinable()) state.admin_thread.join();
  state.retention = {};
  state.deadlines.reset();
}

}  // namespace loftwise::reports
