// The HTTP client factory: proxy selection, time-outs, headers, redirects and TLS, against
// real servers and real proxies on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <memory>
#include <mutex>
#include <thread>

#include "net/http_client.hpp"
#include "fakes/http_server.hpp"
#include "fakes/network_peers.hpp"
#include "support.hpp"
#include "util/logging.hpp"

namespace loftwise::net {
namespace {

using testing::HttpServer;
using testing::Reply;
using testing::ScopedEnvironment;
using Clock = std::chrono::steady_clock;

// Every variable that decides a proxy, cleared for the test and restored afterwards; the
// given ones set.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::map<std::string, std::string>& values = {}) {
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
      auto value = values.find(name);
      saved_.push_back(std::make_unique<ScopedEnvironment>(name, value == values.end() ? nullptr : value->second.c_str()));
    }
  }

 private:
  std::vector<std::unique_ptr<ScopedEnvironment>> saved_;
};

HttpClient make_client(std::optional<std::uint64_t> timeout_seconds = std::nullopt) {
  auto client = create_http_client(timeout_seconds);
  if (!client) throw std::runtime_error(client.error().message);
  return *client;
}

TEST(ProxySelection, FollowsTheVariablesInOrder) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> environment;
    std::optional<ProxyChoice> expected;
  };
  const std::string not_utf8 = "\xff\xfe:3128";
  const Case cases[] = {
      {"nothing set", {}, std::nullopt},
      {"only the variables of libcurl's own detection", {{"ALL_PROXY", "h:1"}, {"NO_PROXY", "*"}}, std::nullopt},
      {"upper-case http", {{"HTTP_PROXY", "a:1"}}, ProxyChoice{ProxyScheme::http, "a:1"}},
      {"lower-case http", {{"http_proxy", "b:1"}}, ProxyChoice{ProxyScheme::http, "b:1"}},
      {"upper case before lower case", {{"HTTP_PROXY", "a:1"}, {"http_proxy", "b:1"}}, ProxyChoice{ProxyScheme::http, "a:1"}},
      {"empty upper-case value wins", {{"HTTP_PROXY", ""}, {"http_proxy", "b:1"}}, ProxyChoice{ProxyScheme::http, ""}},
      {"upper-case value that is not UTF-8 is passed over",
       {{"HTTP_PROXY", not_utf8}, {"http_proxy", "b:1"}},
       ProxyChoice{ProxyScheme::http, "b:1"}},
      {"no usable http value falls to https",
       {{"HTTP_PROXY", not_utf8}, {"HTTPS_PROXY", "c:1"}},
       ProxyChoice{ProxyScheme::https, "c:1"}},
      {"upper-case https", {{"HTTPS_PROXY", "c:1"}}, ProxyChoice{ProxyScheme::https, "c:1"}},
      {"lower-case https", {{"https_proxy", "d:1"}}, ProxyChoice{ProxyScheme::https, "d:1"}},
      {"https upper before lower", {{"HTTPS_PROXY", "c:1"}, {"https_proxy", "d:1"}}, ProxyChoice{ProxyScheme::https, "c:1"}},
      {"empty https value wins", {{"HTTPS_PROXY", ""}, {"https_proxy", "d:1"}}, ProxyChoice{ProxyScheme::https, ""}},
      {"http wins over https", {{"HTTP_PROXY", "a:1"}, {"HTTPS_PROXY", "c:1"}}, ProxyChoice{ProxyScheme::http, "a:1"}},
      {"lower-case http wins over upper-case https",
       {{"http_proxy", "b:1"}, {"HTTPS_PROXY", "c:1"}},
       ProxyChoice{ProxyScheme::http, "b:1"}},
      {"names are exact", {{"Http_Proxy", "x:1"}, {"HTTP_PROXY_URL", "y:1"}}, std::nullopt},
  };
  for (const auto& test : cases) {
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto value = test.environment.find(name);
      if (value == test.environment.end()) return std::nullopt;
      return value->second;
    };
    EXPECT_EQ(select_proxy(lookup), test.expected) << test.name;
  }
}

TEST(ProxySelection, ValueBecomesLibcurlProxyUrl) {
  struct Case {
    std::string value;
    std::optional<std::string> url;  // nothing: rejected
  };
  const Case cases[] = {
      {"127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"proxy.example:8080", "http://proxy.example:8080"},
      {"localhost", "http://localhost"},
      {"user:secret@proxy.example:8080", "http://user:secret@proxy.example:8080"},
      {"http://proxy.example:8080", "http://proxy.example:8080"},
      {"HTTP://proxy.example:8080", "http://proxy.example:8080"},
      {"https://proxy.example", "https://proxy.example"},
      {"socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080"},
      {"socks5h://127.0.0.1:1080", "socks5h://127.0.0.1:1080"},
      {"http://[::1]:3128", "http://[::1]:3128"},
      {"", std::nullopt},
      {"http://", std::nullopt},
      {"http://:3128", std::nullopt},
      {"ftp://proxy.example", std::nullopt},
      {"socks4://proxy.example", std::nullopt},
      {"socks://proxy.example", std::nullopt},
      {"http://proxy.example:99999", std::nullopt},
      {"proxy.example:port", std::nullopt},
      {"http://proxy example", std::nullopt},
  };
  for (const auto& test : cases) {
    auto url = proxy_url(test.value);
    if (test.url) {
      ASSERT_TRUE(url.has_value()) << test.value << ": " << url.error().message;
      EXPECT_EQ(*url, *test.url) << test.value;
    } else {
      EXPECT_FALSE(url.has_value()) << test.value << " gave " << url.value_or("");
    }
  }
  auto rejected = proxy_url("ftp://user:secret@proxy.example");
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().message.find("secret"), std::string::npos) << rejected.error().message;
}

TEST(HttpClientFactory, LogsTheChosenProxyAndRejectsUnusableValues) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> environment;
    std::optional<std::string> log_line;  // nothing: no proxy line
    bool builds;
  };
  const Case cases[] = {
      {"no proxy variable", {}, std::nullopt, true},
      {"automatic detection only", {{"ALL_PROXY", "127.0.0.1:9"}}, std::nullopt, true},
      {"both set: the http one",
       {{"HTTP_PROXY", "127.0.0.1:3128"}, {"HTTPS_PROXY", "127.0.0.1:3129"}},
       "use http proxy: 127.0.0.1:3128",
       true},
      {"lower-case https only", {{"https_proxy", "http://127.0.0.1:3129"}}, "use https proxy: http://127.0.0.1:3129", true},
      {"empty upper-case value wins and fails",
       {{"HTTP_PROXY", ""}, {"http_proxy", "127.0.0.1:3128"}},
       "use http proxy: ",
       false},
      {"unknown scheme", {{"HTTPS_PROXY", "gopher://127.0.0.1:70"}}, "use https proxy: gopher://127.0.0.1:70", false},
      {"password masked",
       {{"HTTP_PROXY", "http://user:secret@127.0.0.1:3128"}},
       "use http proxy: http://***@127.0.0.1:3128",
       true},
      {"password masked when rejected", {{"HTTP_PROXY", "http://user:secret@:3128"}}, "use http proxy: http://***@:3128", false},
      {"password holding / masked when rejected",
       {{"HTTP_PROXY", "http://user:secret/1@127.0.0.1:3128"}},
       "use http proxy: http://***@127.0.0.1:3128",
       false},
      {"password holding ? masked when rejected",
       {{"HTTP_PROXY", "http://user:secret?1@127.0.0.1:3128"}},
       "use http proxy: http://***@127.0.0.1:3128",
       false},
      {"password holding # masked when rejected",
       {{"HTTPS_PROXY", "user:secret#1@127.0.0.1:3128"}},
       "use https proxy: ***@127.0.0.1:3128",
       false},
      {"password holding @ and / masked",
       {{"HTTP_PROXY", "http://user:s@secret/@127.0.0.1:3128"}},
       "use http proxy: http://***@127.0.0.1:3128",
       true},
      {"token as the user, without a scheme, masked",
       {{"HTTP_PROXY", "ghp_secret@127.0.0.1:3128"}},
       "use http proxy: ***@127.0.0.1:3128",
       true},
      {"token as the user masked when rejected",
       {{"HTTPS_PROXY", "socks4://ghp_secret@127.0.0.1:1080"}},
       "use https proxy: socks4://***@127.0.0.1:1080",
       false},
  };
  for (const auto& test : cases) {
    ProxyEnvironment environment(test.environment);
    logging::Capture capture;
    auto client = create_http_client();
    EXPECT_EQ(client.has_value(), test.builds) << test.name;
    auto messages = capture.messages();
    if (test.log_line) {
      ASSERT_EQ(messages.size(), 1u) << test.name;
      EXPECT_EQ(messages[0], *test.log_line) << test.name;
    } else {
      EXPECT_TRUE(messages.empty()) << test.name << ": " << (messages.empty() ? "" : messages[0]);
    }
    EXPECT_FALSE(capture.contains("secret")) << test.name;
    if (!client) {
      EXPECT_EQ(client.error().message.find("secret"), std::string::npos) << client.error().message;
    }
  }
}

// ---- requests against a server on loopback --------------------------------------------------

TEST(HttpClientRequests, SendsTheInstallerHeadersAndReturnsAnyStatus) {
  ProxyEnvironment environment;
  HttpServer server;
  server.serve("/missing", Reply::text("<html>gone</html>", 404));
  auto client = make_client();
  auto response = client.fetch(server.url("/missing"), {{"Range", "bytes=0-"}, {"X-Empty", ""}});
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->head.status, 404);
  EXPECT_EQ(response->body, "<html>gone</html>");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("User-Agent"), std::string(installer_user_agent));
  EXPECT_EQ(requests[0].header("Accept"), "*/*");
  EXPECT_EQ(requests[0].header("Accept-Encoding"), std::nullopt);
  EXPECT_EQ(requests[0].header("Range"), "bytes=0-");
  EXPECT_EQ(requests[0].header("X-Empty"), "");
}

TEST(HttpClientRequests, FollowsUpToTenRedirectsKeepingHeaders) {
  ProxyEnvironment environment;
  HttpServer server;
  for (int hop = 0; hop < 11; ++hop) {
    Reply reply = Reply::text("moved", hop % 2 == 0 ? 302 : 301);
    // Relative and absolute Location values alike.
    std::string next = "/hop" + std::to_string(hop + 1);
    reply.headers.emplace_back("Location", hop % 3 == 0 ? server.url(next) : "." + next);
    server.serve("/hop" + std::to_string(hop), reply);
  }
  Reply final_reply = Reply::text("arrived");
  final_reply.headers.emplace_back("X-Final", "yes");
  server.serve("/hop11", final_reply);
  auto client = make_client();

  auto ten = client.fetch(server.url("/hop1"), {{"Range", "bytes=2-"}});
  ASSERT_TRUE(ten.has_value()) << ten.error().message;
  EXPECT_EQ(ten->head.status, 206);
  EXPECT_EQ(ten->body, "rived");
  EXPECT_EQ(ten->head.header("x-final"), "yes");
  EXPECT_EQ(ten->head.header("Location"), std::nullopt);  // the head is the final response's
  EXPECT_EQ(server.requests_for("/hop11").at(0).header("Range"), "bytes=2-");

  auto eleven = client.fetch(server.url("/hop0"));
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error().kind, ErrorKind::network);  // no answer to use arrived
  EXPECT_NE(eleven.error().message.find("too many redirects"), std::string::npos) << eleven.error().message;
}

// A posted body (the problem report with its log) goes to the origin it was sent to and no
// further: a redirect to the same origin is followed, one to another host or port is not,
// whatever its status, and the other server never sees a request.
TEST(HttpClientRequests, PostFollowsRedirectsOnlyWithinItsOrigin) {
  ProxyEnvironment environment;
  HttpServer server, elsewhere;
  server.serve("/landed", Reply::text("thanks"));
  elsewhere.serve("/landed", Reply::text("thanks"));
  const auto same_host_by_name = "http://localhost:" + std::to_string(server.port()) + "/landed";
  struct Case {
    int status;
    std::string location;
    bool followed;
  };
  const std::vector<Case> cases = {
      {307, "/landed", true},
      {308, server.url("/landed"), true},
      {302, "/landed", true},
      {307, elsewhere.url("/landed"), false},
      {308, elsewhere.url("/landed"), false},
      {303, elsewhere.url("/landed"), false},
      {301, elsewhere.url("/landed"), false},
      {307, same_host_by_name, false},  // another host name is another origin
  };
  auto client = make_client();
  for (const auto& each : cases) {
    std::string name = std::to_string(each.status) + " to " + each.location;
    server.clear_requests();
    elsewhere.clear_requests();
    Reply moved = Reply::text("moved", each.status);
    moved.headers.emplace_back("Location", each.location);
    server.serve("/upload", moved);
    auto answer = client.post(server.url("/upload"), "text/plain", "report body");
    EXPECT_TRUE(elsewhere.requests().empty()) << name;
    if (each.followed) {
      ASSERT_TRUE(answer.has_value()) << name << ": " << answer.error().text();
      EXPECT_EQ(answer->body, "thanks") << name;
      ASSERT_EQ(server.requests_for("/landed").size(), 1u) << name;
      bool body_again = each.status == 307 || each.status == 308;
      EXPECT_EQ(server.requests_for("/landed")[0].body, body_again ? "report body" : "") << name;
    } else {
      ASSERT_FALSE(answer.has_value()) << name;
      EXPECT_EQ(answer.error().text(), "redirect from " + server.url("/upload") + " to " + each.location +
                                           " refused: it leaves the origin of the upload")
          << name;
      EXPECT_TRUE(server.requests_for("/landed").empty()) << name;
    }
  }
}

TEST(HttpClientRequests, HandlersCanStopAfterTheHeadOrAChunk) {
  ProxyEnvironment environment;
  HttpServer server;
  server.serve("/big", Reply::text(testing::make_test_content(4 << 20)));
  auto client = make_client();

  int chunks = 0;
  long probed_status = 0;
  auto probe = client.get(
      server.url("/big"), {},
      [&](const HttpResponseHead& head) {
        probed_status = head.status;
        return false;
      },
      [&](std::span<const char>) { return ++chunks, true; });
  EXPECT_EQ(probed_status, 200);
  ASSERT_TRUE(probe.has_value()) << probe.error().text();  // stopping on purpose is no failure
  EXPECT_TRUE(probe->ended_by_handler);
  EXPECT_EQ(probe->head.header("Content-Length"), std::to_string(4 << 20));
  EXPECT_EQ(chunks, 0);

  std::size_t received = 0;
  auto first_chunk = client.get(server.url("/big"), {}, nullptr, [&](std::span<const char> piece) {
    received += piece.size();
    return false;
  });
  ASSERT_TRUE(first_chunk.has_value()) << first_chunk.error().text();
  EXPECT_TRUE(first_chunk->ended_by_handler);
  EXPECT_GT(received, 0u);
  EXPECT_LT(received, std::size_t{4 << 20});
}

TEST(HttpClientRequests, CopiesShareOneConnectionPoolAcrossThreads) {
  ProxyEnvironment environment;
  HttpServer server;
  server.serve("/feed", Reply::text("content"));
  auto client = make_client();
  HttpClient copy = client;
  ASSERT_TRUE(client.fetch(server.url("/feed")).has_value());
  ASSERT_TRUE(copy.fetch(server.url("/feed")).has_value());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].peer, requests[1].peer) << "the copy opened a connection of its own";

  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int thread = 0; thread < 8; ++thread) {
    threads.emplace_back([&, thread] {
      HttpClient own = thread % 2 == 0 ? client : copy;
      for (int request = 0; request < 10; ++request) {
        auto response = own.fetch(server.url("/feed"));
        if (!response || response->body != "content") ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
}

// A run builds a client for the feed (30 s) and one per component (90 s): only when they
// share the run's pool does a component's request find the feed's connection still open,
// and only a spare connection opened beside a request lets a second one start warm.
TEST(HttpClientRequests, ClientsOfOnePoolShareConnections) {
  ProxyEnvironment environment;
  HttpServer server;
  server.serve("/feed", Reply::text("feed"));
  // Slow enough to answer that the two downloads below overlap.
  Reply archive = Reply::text("archive");
  archive.stall_before_head = std::chrono::milliseconds(200);
  server.serve("/archive.zip", archive);
  auto connections = [&server] {
    std::set<std::string> peers;
    for (const auto& request : server.requests()) peers.insert(request.peer);
    return peers.size();
  };

  struct Case {
    std::string name;
    bool one_pool;
    bool spare;
    std::size_t requests;
    std::size_t connections;
  };
  const Case cases[] = {
      {"a pool of each client's own", false, false, 3, 3},
      {"the run's pool", true, false, 3, 2},  // the second archive request finds the connection busy
      {"the run's pool with a spare", true, true, 4, 2},
  };
  for (const auto& each : cases) {
    server.clear_requests();
    auto pool = make_connection_pool();
    ASSERT_TRUE(pool.has_value());
    auto feed_client = create_http_client(std::nullopt, each.one_pool ? *pool : nullptr);
    auto component_client = create_http_client(90, each.one_pool ? *pool : nullptr);
    ASSERT_TRUE(feed_client.has_value() && component_client.has_value());
    std::thread spare;
    if (each.spare) spare = std::thread([&] { feed_client->open_spare_connection(server.url("/feed")); });
    ASSERT_TRUE(feed_client->fetch(server.url("/feed")).has_value()) << each.name;
    if (spare.joinable()) spare.join();
    // Two downloads at once, as two components start together.
    std::vector<std::thread> downloads;
    std::atomic<int> failures = 0;
    for (int download = 0; download < 2; ++download) {
      downloads.emplace_back([&] {
        if (!component_client->fetch(server.url("/archive.zip")).has_value()) ++failures;
      });
    }
    for (auto& download : downloads) download.join();
    EXPECT_EQ(failures, 0) << each.name;
    EXPECT_EQ(server.requests().size(), each.requests) << each.name;
    EXPECT_EQ(connections(), each.connections) << each.name;
    std::size_t heads = 0;
    for (const auto& request : server.requests()) heads += request.method == "HEAD" ? 1 : 0;
    EXPECT_EQ(heads, each.spare ? 1u : 0u) << each.name;
  }
}

TEST(HttpClientRequests, AddressesAreSentInTheirSerialisedForm) {
  ProxyEnvironment environment;
  HttpServer server;
  server.serve("/My%20App%201.2.zip", Reply::text("archive"));
  auto client = make_client();
  auto response = client.fetch(server.url("/My App 1.2.zip"));
  ASSERT_TRUE(response.has_value()) << response.error().text();
  EXPECT_EQ(response->body, "archive");
  auto refused = client.fetch("http://[not-a-host/x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClientRequests, ReceiveBufferBoundsTheChunkSize) {
  ProxyEnvironment environment;
  HttpServer server;
  server.serve("/big", Reply::text(testing::make_test_content(1 << 20)));
  for (std::size_t buffer : {std::size_t{16 * 1024}, default_receive_buffer_bytes}) {
    auto client = create_http_client(HttpClientSettings{std::nullopt, buffer});
    ASSERT_TRUE(client.has_value());
    std::size_t largest = 0, total = 0;
    auto transfer = client->get(server.url("/big"), {}, nullptr, [&](std::span<const char> piece) {
      largest = std::max(largest, piece.size());
      total += piece.size();
      return true;
    });
    ASSERT_TRUE(transfer.has_value()) << transfer.error().text();
    EXPECT_FALSE(transfer->ended_by_handler);
    EXPECT_EQ(total, std::size_t{1 << 20});
    EXPECT_LE(largest, buffer);
  }
}

TEST(HttpClientFailures, RefusedConnectionAndUntrustedCertificateFailBeforeAResponse) {
  ProxyEnvironment environment;
  auto client = make_client(2);
  auto refused = client.get("http://127.0.0.1:" + std::to_string(testing::free_loopback_port()) + "/feed", {}, nullptr, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::network);
  EXPECT_NE(refused.error().message.find("Failed to connect"), std::string::npos) << refused.error().message;

  testing::UntrustedTlsServer tls;
  auto untrusted = client.get(tls.url("/"), {}, nullptr, nullptr);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().kind, ErrorKind::network);
  EXPECT_NE(untrusted.error().message.find("certificate"), std::string::npos) << untrusted.error().message;

  auto unparsable = client.get("http://exa mple.org/", {}, nullptr, nullptr);
  ASSERT_FALSE(unparsable.has_value());
  EXPECT_EQ(unparsable.error().kind, ErrorKind::network);
}

TEST(HttpClientFailures, SilentServerFailsAfterTheReadTimeout) {
  ProxyEnvironment environment;
  testing::SilentServer silent;
  auto client = make_client(1);
  auto started = Clock::now();
  auto transfer = client.get(silent.url("/feed"), {}, nullptr, nullptr);
  auto waited = Clock::now() - started;
  ASSERT_FALSE(transfer.has_value());
  EXPECT_EQ(transfer.error().kind, ErrorKind::network);  // silent before any head
  EXPECT_NE(transfer.error().message.find("timed out"), std::string::npos) << transfer.error().message;
  EXPECT_GE(waited, std::chrono::milliseconds(950));
  EXPECT_LT(waited, std::chrono::seconds(4));
  EXPECT_EQ(silent.accepted(), 1);
}

// Sends the head at once, then `pieces` pieces of the body with `pause` before each.
HttpServer::RawHandler trickle(int pieces, std::chrono::milliseconds pause) {
  return [pieces, pause](int socket, const testing::RecordedRequest&) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(pieces * 5) + "\r\nConnection: close\r\n\r\n";
    if (!HttpServer::send_all(socket, head)) return;
    for (int piece = 0; piece < pieces; ++piece) {
      std::this_thread::sleep_for(pause);
      if (!HttpServer::send_all(socket, "piece")) return;
    }
  };
}

TEST(HttpClientFailures, BodyThatKeepsFlowingIsNotCutOffButAPauseIs) {
  ProxyEnvironment environment;
  HttpServer server;
  server.handle_raw("/flowing", trickle(8, std::chrono::milliseconds(400)));  // 3.2 s in all
  server.handle_raw("/pausing", trickle(2, std::chrono::milliseconds(2000)));
  auto client = make_client(1);

  auto flowing = client.fetch(server.url("/flowing"));
  ASSERT_TRUE(flowing.has_value()) << flowing.error().message;
  EXPECT_EQ(flowing->body.size(), 40u);

  auto pausing = client.fetch(server.url("/pausing"));
  ASSERT_FALSE(pausing.has_value());
  EXPECT_EQ(pausing.error().kind, ErrorKind::broken_body);  // the head had come
  EXPECT_NE(pausing.error().message.find("timed out"), std::string::npos) << pausing.error().message;
}

// A stopped run ends its transfers with an error of kind cancelled, whether the stop came
// before the request, while waiting for the head, or in the middle of a body; the handlers
// have then seen only what came before.
TEST(HttpClientFailures, StopTokenCancelsBeforeAndDuringATransfer) {
  ProxyEnvironment environment;
  HttpServer server;
  server.handle_raw("/slow", trickle(20, std::chrono::milliseconds(200)));  // 4 s in all
  testing::SilentServer silent;
  auto client = make_client(30);
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::chrono::milliseconds> stop_after;  // none: stopped before the request
    bool head_expected;
  };
  const Case cases[] = {
      {"stopped before", server.url("/slow"), std::nullopt, false},
      {"stopped waiting for the head", silent.url("/feed"), std::chrono::milliseconds(300), false},
      {"stopped in the body", server.url("/slow"), std::chrono::milliseconds(500), true},
  };
  for (const auto& each : cases) {
    std::stop_source stop;
    if (!each.stop_after) stop.request_stop();
    std::jthread stopper([&](std::stop_token) {
      if (each.stop_after) {
        std::this_thread::sleep_for(*each.stop_after);
        stop.request_stop();
      }
    });
    bool head_seen = false;
    auto started = Clock::now();
    auto transfer = client.cancelled_by(stop.get_token())
                        .get(
                            each.url, {}, [&](const HttpResponseHead&) { return head_seen = true; }, nullptr);
    auto waited = Clock::now() - started;
    ASSERT_FALSE(transfer.has_value()) << each.name;
    EXPECT_EQ(transfer.error().kind, ErrorKind::cancelled) << each.name;
    EXPECT_EQ(transfer.error().text(), transfer_cancelled_text) << each.name;
    EXPECT_EQ(head_seen, each.head_expected) << each.name;
    EXPECT_LT(waited, std::chrono::milliseconds(2500)) << each.name;
  }
}

// ---- handlers that throw ----------------------------------------------------------------------

TEST(HttpClientFailures, ExceptionOfAHandlerComesBackAfterTheTransferAndTheClientGoesOn) {
  ProxyEnvironment environment;
  HttpServer server;
  server.serve("/big", Reply::text(testing::make_test_content(1 << 20)));
  server.serve("/small", Reply::text("fine"));
  auto client = make_client(5);
  auto throwing_head = [](const HttpResponseHead&) -> bool { throw std::runtime_error("head handler failed"); };
  auto throwing_chunk = [](std::span<const char>) -> bool { throw std::length_error("chunk handler failed"); };
  for (int round = 0; round < 3; ++round) {
    EXPECT_THROW(client.get(server.url("/big"), {}, throwing_head, nullptr), std::runtime_error);
    EXPECT_THROW(client.get(server.url("/big"), {}, nullptr, throwing_chunk), std::length_error);
  }
  // The easy handles of the failed transfers went back to the pool in a usable state.
  for (int request = 0; request < 20; ++request) {
    auto response = client.fetch(server.url("/small"));
    ASSERT_TRUE(response.has_value()) << request << ": " << response.error().text();
    EXPECT_EQ(response->body, "fine");
  }
}

// ---- redirects between schemes ------------------------------------------------------------------

TEST(HttpClientRequests, RedirectThatWouldLeaveHttpsIsRefused) {
  ProxyEnvironment environment;
  HttpServer plain;
  plain.serve("/feed", Reply::text("from plain http"));
  testing::TlsResponseServer tls;
  tls.put("to-http", 302, {{"Location", plain.url("/feed")}}, "");
  tls.put("to-https", 301, {{"Location", tls.url("/final")}}, "");
  tls.put("final", 200, {}, "from https");
  Reply up = Reply::text("moved", 302);
  up.headers.emplace_back("Location", tls.url("/final"));
  plain.serve("/up", up);
  auto client =
      create_http_client(HttpClientSettings{.timeout_seconds = 5, .certificate_authorities_file = tls.certificate_file()});
  ASSERT_TRUE(client.has_value()) << client.error().text();

  struct Case {
    std::string url;
    std::optional<std::string> body;  // nothing: refused
  };
  const Case cases[] = {
      {tls.url("/to-http"), std::nullopt},
      {tls.url("/to-https"), "from https"},
      {plain.url("/up"), "from https"},
  };
  for (const auto& each : cases) {
    auto response = client->fetch(each.url);
    if (each.body) {
      ASSERT_TRUE(response.has_value()) << each.url << ": " << response.error().text();
      EXPECT_EQ(response->body, *each.body);
    } else {
      ASSERT_FALSE(response.has_value()) << each.url;
      EXPECT_EQ(response.error().kind, ErrorKind::network);
      EXPECT_EQ(response.error().text(),
                "redirect from " + tls.url("/to-http") + " to " + plain.url("/feed") + " refused: it leaves https");
    }
  }
  EXPECT_TRUE(plain.requests_for("/feed").empty()) << "the plain http location was asked after all";
}

// ---- real proxies ---------------------------------------------------------------------------

TEST(HttpClientProxies, HttpProxyCarriesOnlyHttpRequests) {
  testing::TinyProxy proxy;
  HttpServer server;
  server.serve("/feed", Reply::text("through"));
  testing::UntrustedTlsServer tls;
  // The https value points at a closed port: used, it would refuse the connection. The
  // no-proxy list must not bypass a proxy that was set explicitly.
  ProxyEnvironment environment({{"HTTP_PROXY", proxy.address()},
                                {"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(testing::free_loopback_port())},
                                {"NO_PROXY", "127.0.0.1,localhost"}});
  auto client = make_client(5);

  auto response = client.fetch(server.url("/feed"));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, "through");
  auto through = proxy.requests();
  ASSERT_EQ(through.size(), 1u) << proxy.log();
  EXPECT_NE(through[0].find("GET " + server.url("/feed")), std::string::npos) << through[0];

  auto direct = client.get(tls.url("/"), {}, nullptr, nullptr);
  ASSERT_FALSE(direct.has_value());
  EXPECT_NE(direct.error().message.find("certificate"), std::string::npos) << direct.error().message;
  EXPECT_EQ(proxy.requests().size(), 1u) << proxy.log();
}

TEST(HttpClientProxies, HttpsProxyCarriesOnlyHttpsRequests) {
  testing::TinyProxy proxy;
  HttpServer server;
  server.serve("/feed", Reply::text("direct"));
  testing::UntrustedTlsServer tls;
  ProxyEnvironment environment({{"https_proxy", "http://" + proxy.address()}});
  auto client = make_client(5);

  auto response = client.fetch(server.url("/feed"));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_TRUE(proxy.requests().empty()) << proxy.log();

  // Tunnelled through the proxy, then refused for the certificate as it would be directly.
  auto tunnelled = client.get(tls.url("/"), {}, nullptr, nullptr);
  ASSERT_FALSE(tunnelled.has_value());
  EXPECT_NE(tunnelled.error().message.find("certificate"), std::string::npos) << tunnelled.error().message;
  auto through = proxy.requests();
  ASSERT_EQ(through.size(), 1u) << proxy.log();
  EXPECT_NE(through[0].find("CONNECT 127.0.0.1:" + std::to_string(tls.port())), std::string::npos) << through[0];
}

TEST(HttpClientProxies, WithoutExplicitProxyLibcurlDetectionAndNoProxyApply) {
  testing::TinyProxy proxy;
  HttpServer server;
  server.serve("/feed", Reply::text("feed"));
  {
    ProxyEnvironment environment({{"ALL_PROXY", proxy.address()}});
    logging::Capture capture;
    auto client = make_client(5);
    EXPECT_TRUE(capture.messages().empty());
    ASSERT_TRUE(client.fetch(server.url("/feed")).has_value());
    EXPECT_EQ(proxy.requests().size(), 1u) << proxy.log();
  }
  {
    ProxyEnvironment environment({{"ALL_PROXY", proxy.address()}, {"NO_PROXY", "127.0.0.1"}});
    auto client = make_client(5);
    ASSERT_TRUE(client.fetch(server.url("/feed")).has_value());
    EXPECT_EQ(proxy.requests().size(), 1u) << proxy.log();
  }
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpClientProxies, Socks5ProxiesCarryTheirSchemeOnly) {
  testing::MicroSocks socks;
  HttpServer server;
  server.serve("/feed", Reply::text("feed"));
  const std::string proxied_peer = std::string(testing::MicroSocks::outgoing_address) + ":";
  for (std::string scheme : {"socks5", "socks5h"}) {
    server.clear_requests();
    {
      ProxyEnvironment environment({{"http_proxy", scheme + "://" + socks.address()}});
      auto client = make_client(5);
      auto response = client.fetch(server.url("/feed"));
      ASSERT_TRUE(response.has_value()) << scheme << ": " << response.error().message;
    }
    {
      ProxyEnvironment environment({{"HTTPS_PROXY", scheme + "://" + socks.address()}});
      auto client = make_client(5);
      ASSERT_TRUE(client.fetch(server.url("/feed")).has_value());
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].peer.starts_with(proxied_peer)) << scheme << " request came from " << requests[0].peer;
    EXPECT_TRUE(requests[1].peer.starts_with("127.0.0.1:")) << scheme << " request came from " << requests[1].peer;
  }
}

// ---- the system's proxy settings, and proxies that ask for a sign-in --------------------------

TEST(ProxyRoutes, EnvironmentDecidesBeforeTheSystem) {
  struct Case {
    std::map<std::string, std::string> variables;
    std::string scheme;
    std::string host;
    std::optional<std::string> decision;  // nothing: the system's settings decide
  };
  const std::vector<Case> cases = {
      {{}, "http", "example.org", std::nullopt},
      {{{"http_proxy", "p:1"}}, "http", "example.org", "p:1"},
      // libcurl reads no upper-case HTTP_PROXY for http, and the https variables only for https.
      {{{"HTTP_PROXY", "p:1"}, {"https_proxy", "s:1"}}, "http", "example.org", std::nullopt},
      {{{"HTTPS_PROXY", "s:1"}}, "https", "example.org", "s:1"},
      {{{"ALL_PROXY", "a:1"}}, "https", "example.org", "a:1"},
      {{{"all_proxy", ""}}, "http", "example.org", std::nullopt},
      // The no-proxy list goes direct whatever else is set.
      {{{"all_proxy", "a:1"}, {"NO_PROXY", ".example.org"}}, "http", "cdn.example.org", ""},
      {{{"no_proxy", "example.org"}}, "http", "example.org", ""},
      {{{"no_proxy", "example.org"}}, "http", "badexample.org", std::nullopt},
      {{{"no_proxy", "10.0.0.0/8, 127.0.0.1"}}, "http", "10.1.2.3", ""},
      {{{"no_proxy", "10.0.0.0/8"}}, "http", "11.1.2.3", std::nullopt},
      {{{"no_proxy", "*"}}, "https", "anything", ""},
  };
  for (const auto& each : cases) {
    auto lookup = [&each](const char* name) -> std::optional<std::string> {
      auto found = each.variables.find(name);
      if (found == each.variables.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(environment_decision(each.scheme, each.host, lookup), each.decision) << each.scheme << "://" << each.host;
  }
}

TEST(ProxyRoutes, SystemAddressesBecomeLibcurlProxies) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"direct://", ""},
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://user:pass@proxy:3128", "http://user:pass@proxy:3128"},
      {"https://proxy:443", "https://proxy:443"},
      {"socks5://s:1080", "socks5h://s:1080"},
      {"socks://s:1080", "socks5h://s:1080"},
      {"socks4://s:1080", "socks4a://s:1080"},
      {"ftp://proxy:21", std::nullopt},
      {"http://", std::nullopt},
      {"proxy:3128", std::nullopt},
  };
  for (const auto& [address, libcurl] : cases) EXPECT_EQ(libcurl_proxy_for(address), libcurl) << address;
}

// A client that asks `lookup` in place of the desktop's settings, and counts the questions.
struct CountedLookup {
  std::vector<std::string> answer;
  std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<std::string>> addresses = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  SystemProxyLookup lookup() const {
    return [*this](std::string_view url) {
      ++*asked;
      std::lock_guard guard(*lock);
      addresses->emplace_back(url);
      return answer;
    };
  }
};

HttpClient system_client(const SystemProxyLookup& lookup, std::shared_ptr<ConnectionPool> pool = nullptr) {
  HttpClientSettings settings;
  settings.timeout_seconds = 5;
  settings.system_proxies = lookup;
  settings.pool = std::move(pool);
  auto client = create_http_client(settings);
  if (!client) throw std::runtime_error(client.error().message);
  return *client;
}

TEST(SystemProxies, AskedOncePerOriginAndRunAndObeyed) {
  testing::TinyProxy proxy;
  HttpServer server, other;
  server.serve("/feed", Reply::text("feed"));
  server.serve("/a.zip", Reply::text("archive"));
  other.serve("/b.zip", Reply::text("other"));
  ProxyEnvironment environment;
  CountedLookup system{{"http://" + proxy.address(), "direct://"}};
  auto pool = make_connection_pool();
  ASSERT_TRUE(pool.has_value());
  logging::Capture capture;
  // Two clients of one run (the feed's and a download's), four requests on two origins.
  auto feed_client = system_client(system.lookup(), *pool);
  auto download_client = system_client(system.lookup(), *pool);
  ASSERT_TRUE(feed_client.fetch(server.url("/feed?token=secret")).has_value());
  ASSERT_TRUE(download_client.fetch(server.url("/a.zip")).has_value());
  ASSERT_TRUE(download_client.fetch(other.url("/b.zip")).has_value());
  ASSERT_TRUE(download_client.fetch(other.url("/b.zip")).has_value());

  EXPECT_EQ(*system.asked, 2);
  // The origin is what is asked: no path or query reaches a PAC file.
  EXPECT_EQ(*system.addresses, (std::vector<std::string>{server.origin() + "/", other.origin() + "/"}));
  EXPECT_EQ(capture.count("use system proxy for " + server.origin() + ": http://" + proxy.address() + ", direct://"), 1u);
  EXPECT_EQ(capture.count("use system proxy for "), 2u);
  EXPECT_EQ(proxy.requests().size(), 4u) << proxy.log();
  EXPECT_TRUE(server.requests().at(0).peer.starts_with("127.0.0.1:"));

  // A new run asks again.
  auto next_run = system_client(system.lookup());
  ASSERT_TRUE(next_run.fetch(server.url("/feed")).has_value());
  EXPECT_EQ(*system.asked, 3);
}

TEST(SystemProxies, UnreachableProxyFallsToTheNextEntry) {
  testing::TinyProxy proxy;
  testing::MicroSocks socks;
  HttpServer server;
  server.serve("/feed", Reply::text("feed"));
  ProxyEnvironment environment;
  const std::string dead = "127.0.0.1:" + std::to_string(testing::free_loopback_port());
  struct Case {
    std::vector<std::string> answer;
    std::size_t through_tinyproxy;
    std::string peer;  // where the server saw the request come from
  };
  const std::vector<Case> cases = {
      {{"http://" + dead, "http://" + proxy.address(), "direct://"}, 1, "127.0.0.1:"},
      {{"http://" + dead, "direct://"}, 0, "127.0.0.1:"},
      {{"socks5://" + socks.address()}, 0, std::string(testing::MicroSocks::outgoing_address) + ":"},
      {{"http://" + dead, "socks5://" + socks.address()}, 0, std::string(testing::MicroSocks::outgoing_address) + ":"},
  };
  for (const auto& each : cases) {
    server.clear_requests();
    const std::size_t before = proxy.requests().size();
    logging::Capture capture;
    auto client = system_client(CountedLookup{each.answer}.lookup());
    auto response = client.fetch(server.url("/feed"));
    ASSERT_TRUE(response.has_value()) << each.answer[0] << ": " << response.error().text();
    EXPECT_EQ(proxy.requests().size() - before, each.through_tinyproxy);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(server.requests()[0].peer.starts_with(each.peer)) << server.requests()[0].peer;
    if (each.answer[0].find(dead) != std::string::npos) {
      EXPECT_TRUE(capture.contains("proxy http://" + dead + " for " + server.origin() + " failed ("));
      // Later requests of the run try the dead proxy last.
      ASSERT_TRUE(client.fetch(server.url("/feed")).has_value());
      EXPECT_EQ(capture.count("proxy http://" + dead + " for "), 1u);
    }
  }
}

TEST(SystemProxies, EnvironmentAndNoProxyListComeFirst) {
  HttpServer server;
  server.serve("/feed", Reply::text("feed"));
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::free_loopback_port());
  for (const auto& variables :
       std::vector<std::map<std::string, std::string>>{{{"HTTP_PROXY", server.origin()}}, {{"no_proxy", "127.0.0.1"}}}) {
    ProxyEnvironment environment(variables);
    CountedLookup system{{dead}};
    auto client = system_client(system.lookup());
    auto response = client.fetch(server.url("/feed"));
    ASSERT_TRUE(response.has_value()) << variables.begin()->first << ": " << response.error().text();
    EXPECT_EQ(*system.asked, 0) << variables.begin()->first;
  }
}

TEST(ProxySignIn, AnUnansweredDemandIsItsOwnKindAndAnAccountInTheAddressAnswersIt) {
  const testing::TinyProxy::Account account{"installer", "s3cret"};
  testing::TinyProxy proxy(account);
  HttpServer server;
  server.serve("/feed", Reply::text("feed"));
  testing::TlsResponseServer tls;
  tls.put("feed", 200, {{"Content-Type", "text/plain"}}, "secure feed");
  const std::string with_account = "http://installer:s3cret@" + proxy.address();
  struct Case {
    std::string variable;
    std::string proxy;
    std::string url;
    std::optional<std::string> body;  // nothing: the proxy's demand ends the request
  };
  const std::vector<Case> cases = {
      {"HTTP_PROXY", proxy.address(), server.url("/feed"), std::nullopt},
      {"HTTP_PROXY", with_account, server.url("/feed"), "feed"},
      {"HTTPS_PROXY", "http://" + proxy.address(), tls.url("/feed"), std::nullopt},
      {"HTTPS_PROXY", with_account, tls.url("/feed"), "secure feed"},
  };
  for (const auto& each : cases) {
    ProxyEnvironment environment(std::map<std::string, std::string>{{each.variable, each.proxy}});
    HttpClientSettings settings;
    settings.timeout_seconds = 5;
    settings.certificate_authorities_file = tls.certificate_file();
    auto client = create_http_client(settings);
    ASSERT_TRUE(client.has_value());
    auto response = client->fetch(each.url);
    if (each.body) {
      ASSERT_TRUE(response.has_value()) << each.proxy << ": " << response.error().text();
      EXPECT_EQ(response->body, *each.body);
      continue;
    }
    ASSERT_FALSE(response.has_value()) << each.proxy << " " << each.url;
    EXPECT_EQ(response.error().kind, ErrorKind::proxy_sign_in) << response.error().text();
    EXPECT_NE(response.error().text().find("proxy http://" + proxy.address() + " asks for a sign-in"), std::string::npos)
        << response.error().text();
  }
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace loftwise::net
