#pragma once
// Peers for the HTTP client's tests, each on 127.0.0.1: a server that accepts connections and
// never answers, an HTTPS server whose certificate nobody trusts (openssl s_server with a
// throwaway self-signed certificate), and the real proxies tinyproxy (HTTP) and microsocks
// (SOCKS5), started with their own configuration in a temporary folder and stopped in the
// destructor.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support.hpp"

namespace loftwise::testing {

// A loopback port that was free a moment ago (the kernel's choice for port 0).
std::uint16_t free_loopback_port();

// A program started in the background, its output in a file, ended (SIGTERM) and waited for
// when the object goes.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& program, const std::vector<std::string>& arguments,
                    const std::filesystem::path& output_file);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  bool running() const;

 private:
  pid_t pid_ = -1;
};

// True once something accepts TCP connections on 127.0.0.1:port.
bool wait_until_listening(std::uint16_t port, std::chrono::milliseconds within = std::chrono::seconds(5));

// Accepts every connection, reads what comes, and never sends a byte.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const;
  int accepted() const { return accepted_.load(); }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::vector<int> sockets_;
  std::thread worker_;
};

// openssl s_server -www with a self-signed certificate for 127.0.0.1 made for this test.
class UntrustedTlsServer {
 public:
  UntrustedTlsServer();
  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const;

 private:
  TemporaryFolder folder_;
  std::uint16_t port_ = 0;
  std::unique_ptr<BackgroundProcess> process_;
};

// openssl s_server -HTTP with a self-signed certificate for 127.0.0.1: every path is a file
// holding the complete raw response (status line, headers, body) that it sends as it stands.
// A client trusts it through certificate_file().
class TlsResponseServer {
 public:
  TlsResponseServer();
  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const;
  std::string certificate_file() const { return (folder_.path() / "certificate.pem").string(); }
  // The raw response for "/<name>"; header lines are ended with CRLF here.
  void put(const std::string& name, int status, const std::vector<std::pair<std::string, std::string>>& headers,
           const std::string& body);

 private:
  TemporaryFolder folder_;
  std::uint16_t port_ = 0;
  std::unique_ptr<BackgroundProcess> process_;
};

// tinyproxy as a plain HTTP proxy (also tunnelling CONNECT to any port); with an account, it
// answers 407 to every request that does not sign in with it (Basic).
class TinyProxy {
 public:
  struct Account {
    std::string user;
    std::string password;
  };
  explicit TinyProxy(std::optional<Account> account = std::nullopt);
  std::uint16_t port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>", without a scheme
  std::string log() const;
  // Lines of the log in which the proxy took a request ("GET http://..." or "CONNECT ...").
  std::vector<std::string> requests() const;

 private:
  TemporaryFolder folder_;
  std::uint16_t port_ = 0;
  std::unique_ptr<BackgroundProcess> process_;
};

// microsocks without authentication. Its outgoing connections leave from 127.0.0.2, so a
// server on 127.0.0.1 tells proxied requests (peer 127.0.0.2) from direct ones (127.0.0.1).
class MicroSocks {
 public:
  static constexpr std::string_view outgoing_address = "127.0.0.2";
  MicroSocks();
  std::uint16_t port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>"

 private:
  TemporaryFolder folder_;
  std::uint16_t port_ = 0;
  std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace loftwise::testing
