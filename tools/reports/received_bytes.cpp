// Linux's own tcp_info (linux/tcp.h), which has the received byte count that glibc's copy of
// the structure lacks; kept apart from netinet/tcp.h, which defines the same structure.
#include "reports/received_bytes.hpp"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace loftwise::reports {

std::optional<std::uint64_t> bytes_read_from(int socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  // An older kernel fills less of the structure.
  if (size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return std::nullopt;
  // Read after the count: bytes arriving in between make the result smaller, never larger.
  int waiting = 0;
  if (::ioctl(socket, SIOCINQ, &waiting) != 0 || waiting < 0) return std::nullopt;
  auto waiting_bytes = static_cast<std::uint64_t>(waiting);
  return info.tcpi_bytes_received > waiting_bytes ? info.tcpi_bytes_received - waiting_bytes : 0;
}

}  // namespace loftwise::reports
