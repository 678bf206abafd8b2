#include "network_peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "util/process.hpp"

namespace loftwise::testing {
namespace {

int loopback_listener(std::uint16_t port) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) throw std::runtime_error("socket failed");
  int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0) {
    ::close(listener);
    throw std::runtime_error("bind or listen on 127.0.0.1 failed");
  }
  return listener;
}

std::uint16_t bound_port(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

}  // namespace

std::uint16_t free_loopback_port() {
  int listener = loopback_listener(0);
  std::uint16_t port = bound_port(listener);
  ::close(listener);
  return port;
}

// Opens a fresh socket for each try, about 20 ms apart, because one whose connect failed cannot be
// relied on for another attempt. A successful probe is a real connection that the peer sees. With
// `within` at zero the result is false without a single try.
bool wait_until_listening(std::uint16_t port, std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(socket);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

BackgroundProcess::BackgroundProcess(const std::string& program, const std::vector<std::string>& arguments,
                                     const std::filesystem::path& output_file) {
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers are taken only once argv_text is complete: growing it later could move the
  // strings and leave argv dangling. The closing null tells execvp where the list ends.
  for (auto& argument : argv_text) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // Converted before the fork so that the child allocates nothing itself: with other threads
  // running, an allocation there could wait for a lock that nobody in the child will release.
  std::string output = output_file.string();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // The child does not come back from this branch. If exec fails, _exit(127) skips the exit
  // handlers and unflushed output inherited from the parent. The constructor does not learn of it;
  // callers notice when wait_until_listening times out.
  if (pid_ == 0) {
    int input = ::open("/dev/null", O_RDONLY);
    int log = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(input, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
}

// Polls 200 times at 10 ms, so about 2 seconds, before turning to SIGKILL. The waitpid calls also
// collect the exit status, without which the ended child would stay behind as a zombie.
BackgroundProcess::~BackgroundProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int waited = 0; waited < 200; ++waited) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

bool BackgroundProcess::running() const {
  int status = 0;
  return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
}

SilentServer::SilentServer() : listener_(loopback_listener(0)), port_(bound_port(listener_)) {
  worker_ = std::thread([this] {
    char buffer[4096];
    std::vector<pollfd> watched;
    while (!stopping_) {
      // Rebuilt on each round with the listener at index 0 and the clients from 1 on. The 50 ms
      // limit on poll brings the loop back to stopping_ even when no traffic comes.
      watched.assign(1, pollfd{listener_, POLLIN, 0});
      for (int socket : sockets_) watched.push_back(pollfd{socket, POLLIN, 0});
      if (::poll(watched.data(), watched.size(), 50) <= 0) continue;
      if (watched[0].revents & POLLIN) {
        int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket >= 0) {
          sockets_.push_back(socket);
          ++accepted_;
        }
      }
      for (std::size_t index = 1; index < watched.size(); ++index) {
        if (watched[index].revents & (POLLIN | POLLHUP)) {
          // Read and drop the request; a closed peer stays in the list, harmlessly.
          if (::recv(watched[index].fd, buffer, sizeof buffer, MSG_DONTWAIT) == 0) {
            // A recv of 0 means the peer has closed its side. Only sockets_ shrinks here; watched
            // is a separate copy, so the index loop stays valid.
            std::erase(sockets_, watched[index].fd);
            ::close(watched[index].fd);
          }
        }
      }
    }
  });
}

SilentServer::~SilentServer() {
  // The worker must be joined before the descriptors are closed, because until then it polls them
  // and changes sockets_ without a lock.
  stopping_ = true;
  worker_.join();
  for (int socket : sockets_) ::close(socket);
  ::close(listener_);
}

std::string SilentServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

UntrustedTlsServer::UntrustedTlsServer() {
  auto key = folder_.path() / "key.pem";
  auto certificate = folder_.path() / "certificate.pem";
  // -nodes leaves the key unencrypted, so s_server can start without a passphrase. The address
  // goes into subjectAltName because clients look there for the IP they connected to.
  auto made = util::run_process(
      "openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-addext",
                  "subjectAltName=IP:127.0.0.1", "-days", "1", "-keyout", key.string(), "-out", certificate.string()});
  if (!made || made->exit_code != 0) throw std::runtime_error("openssl req failed");
  port_ = free_loopback_port();
  process_ = std::make_unique<BackgroundProcess>(
      "openssl",
      std::vector<std::string>{"s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert", certificate.string(), "-key",
                               key.string(), "-www", "-quiet"},
      folder_.path() / "s_server.out");
  if (!wait_until_listening(port_)) throw std::runtime_error("openssl s_server did not start");
}

std::string UntrustedTlsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

TlsResponseServer::TlsResponseServer() {
  auto key = folder_.path() / "key.pem";
  auto certificate = folder_.path() / "certificate.pem";
  auto made = util::run_process(
      "openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-addext",
                  "subjectAltName=IP:127.0.0.1", "-days", "1", "-keyout", key.string(), "-out", certificate.string()});
  if (!made || made->exit_code != 0) throw std::runtime_error("openssl req failed");
  std::filesystem::create_directory(folder_.path() / "www");
  // In the command below the second "sh" becomes $0, so the folder is $1, the port $2, the
  // certificate $3 and the key $4. The www folder has to exist by then, since a failed cd stops
  // the && chain.
  port_ = free_loopback_port();
  // s_server -HTTP looks the paths up in its working folder; exec keeps the process ours to end.
  process_ = std::make_unique<BackgroundProcess>(
      "sh",
      std::vector<std::string>{
          "-c", "cd \"$1\" && exec openssl s_server -accept 127.0.0.1:\"$2\" -cert \"$3\" -key \"$4\" -HTTP -quiet", "sh",
          (folder_.path() / "www").string(), std::to_string(port_), certificate.string(), key.string()},
      folder_.path() / "s_server.out");
  if (!wait_until_listening(port_)) throw std::runtime_error("openssl s_server did not start");
}

std::string TlsResponseServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void TlsResponseServer::put(const std::string& name, int status, const std::vector<std::pair<std::string, std::string>>& headers,
                            const std::string& body) {
  std::string response = "HTTP/1.0 " + std::to_string(status) + " Status\r\n";
  for (const auto& [header, value] : headers) response += header + ": " + value + "\r\n";
  // Content-Length is added here, so callers leave it out of `headers`. A body of "hi" gives
  // "Content-Length: 2", an empty line and the two bytes.
  response += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  write_file(folder_.path() / "www" / name, response);
}

TinyProxy::TinyProxy(std::optional<Account> account) {
  port_ = free_loopback_port();
  std::ostringstream configuration;
  configuration << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" << (folder_.path() / "tinyproxy.log").string()
                << "\"\nLogLevel Connect\nMaxClients 20\nAllow 127.0.0.1\nDisableViaHeader Yes\n";
  if (account) configuration << "BasicAuth " << account->user << " " << account->password << "\n";
  // Written before the start because tinyproxy reads it on startup. The -d flag keeps the proxy in
  // the foreground, so the forked pid is the proxy itself and the destructor's signal reaches it.
  write_file(folder_.path() / "tinyproxy.conf", configuration.str());
  process_ = std::make_unique<BackgroundProcess>(
      "tinyproxy", std::vector<std::string>{"-d", "-c", (folder_.path() / "tinyproxy.conf").string()},
      folder_.path() / "tinyproxy.out");
  if (!wait_until_listening(port_)) throw std::runtime_error("tinyproxy did not start");
}

std::string TinyProxy::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string TinyProxy::log() const { return read_file(folder_.path() / "tinyproxy.log"); }

std::vector<std::string> TinyProxy::requests() const {
  std::vector<std::string> lines;
  std::istringstream text(log());
  for (std::string line; std::getline(text, line);) {
    if (line.find("Request (file descriptor") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

MicroSocks::MicroSocks() {
  port_ = free_loopback_port();
  process_ = std::make_unique<BackgroundProcess>(
      "microsocks", std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(port_), "-b", std::string(outgoing_address)},
      folder_.path() / "microsocks.out");
  if (!wait_until_listening(port_)) throw std::runtime_error("microsocks did not start");
}

std::string MicroSocks::address() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace loftwise::testing
