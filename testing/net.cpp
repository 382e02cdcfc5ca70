// net.cpp -- see testsupport/net.h.
#include "testsupport/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace testsupport {

// Binds port 0, reads the port the kernel chose, and closes the socket again. Nothing reserves the
// number after the close.
std::uint16_t freeLoopbackPort() {
    std::uint16_t port = 0;
    ::close(listenLoopback(port));
    return port;
}

int listenLoopback(std::uint16_t& port, const char* host) {
    // Port zero in the zeroed address lets the kernel pick the port, and getsockname reads back
    // which one it picked.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    const bool listening = fd >= 0 && ::inet_pton(AF_INET, host, &address.sin_addr) == 1 &&
                           ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                           ::listen(fd, 8) == 0 &&
                           ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    // Any failed step closes the socket that was opened, so no descriptor leaks when the exception
    // is thrown.
    if (!listening) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error(std::string("cannot listen on ") + host);
    }
    port = ntohs(address.sin_port);
    return fd;
}

int connectLoopback(std::uint16_t port, const char* from) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Binding the local end to `from` with port zero fixes the source address the peer sees while
    // the kernel picks the source port.
    if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        throw std::runtime_error(std::string("cannot bind to ") + from);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // errno is saved before close, which may overwrite it.
        const int err = errno;
        ::close(fd);
        throw std::runtime_error(std::string("connect: ") + std::strerror(err));
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace testsupport
