// net.h -- loopback ports and sockets for tests.
#ifndef TESTING_TESTSUPPORT_NET_H
#define TESTING_TESTSUPPORT_NET_H

#include <cstdint>

namespace testsupport {

// A TCP port on 127.0.0.1 on which nothing listens: bound, then released,
// so it stays free unless another process takes it meanwhile.  Throws
// std::runtime_error when no port can be bound.
std::uint16_t freeLoopbackPort();

// A blocking TCP socket listening on `host`, a loopback address, at a port
// the kernel chose, which goes to `port` (close-on-exec); throws
// std::runtime_error on failure.
int listenLoopback(std::uint16_t& port, const char* host = "127.0.0.1");

// A blocking TCP socket connected to 127.0.0.1:`port` from the loopback
// address `from` (another 127.x.y.z plays another host; close-on-exec,
// TCP_NODELAY); throws std::runtime_error on failure.
int connectLoopback(std::uint16_t port, const char* from = "127.0.0.1");

}  // namespace testsupport

#endif  // TESTING_TESTSUPPORT_NET_H
