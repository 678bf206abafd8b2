#pragma once
// How many bytes a TCP connection has received so far, as the kernel counts them. The HTTP
// library keeps a request's headers in memory without a limit on their number; counting what
// arrived is how the service caps a request's head without parsing it itself.
#include <cstdint>
#include <optional>

namespace loftwise::reports {

// Nothing when the socket is not TCP or the system does not say.
std::optional<std::uint64_t> bytes_received(int socket);

}  // namespace loftwise::reports
