#pragma once
// How many bytes of a TCP connection the program has read so far: what the kernel received on
// it, less what still waits in its queue. The HTTP library keeps a request's headers in memory
// without a limit on their number; counting what it read is how the service caps a request's
// head without parsing it itself (what a client sent ahead and the library has not read yet
// does not count).
#include <cstdint>
#include <optional>

namespace loftwise::reports {

// Nothing when the socket is not TCP or the system does not say.
std::optional<std::uint64_t> bytes_read_from(int socket);

}  // namespace loftwise::reports
