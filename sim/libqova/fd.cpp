/*
 * Resolves a host and port, connects a non-blocking TCP socket within one deadline, and sends
 * without blocking. connectTcp tries each resolved address in turn through connectOne, and every
 * attempt shares the same deadline. millisUntil turns that deadline into the timeout that poll()
 * takes. sendSome stops when the socket is full, so the caller keeps the unsent rest for a later
 * call.
 */
#include "fd.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace qova::lib {

// Rounds up, so that 0.4 ms left becomes 1 rather than 0, which would make poll() return at once.
// The value is capped at INT_MAX because poll() takes an int.
int millisUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    return left.count() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left.count());
}

namespace {

// One attempt on one resolved address; empty Fd and `error` on failure.
Fd connectOne(const addrinfo& ai, Clock::time_point deadline, std::string& error) {
    // Non-blocking from creation, so connect() returns EINPROGRESS and the wait stays bounded by
    // the deadline.
    Fd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
    if (!fd.valid()) {
        error = std::string("socket: ") + std::strerror(errno);
        return Fd();
    }
    if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            error = std::strerror(errno);
            return Fd();
        }
        pollfd p{fd.get(), POLLOUT, 0};
        int rc;
        do {
            // After EINTR the remaining time is worked out again from the deadline, so retries
            // never stretch the total wait.
            rc = ::poll(&p, 1, millisUntil(deadline));
        } while (rc < 0 && errno == EINTR);
        // A zero result from poll() means the deadline passed before the socket became writable.
        if (rc == 0) {
            error = "timed out";
            return Fd();
        }
        int soerr = 0;
        socklen_t len = sizeof soerr;
        // A writable socket does not mean success: SO_ERROR holds connect's own result, such as
        // ECONNREFUSED.
        if (rc < 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) {
            error = std::strerror(errno);
            return Fd();
        }
        if (soerr != 0) {
            error = std::strerror(soerr);
            return Fd();
        }
    }
    // Requests and replies are small and answered at once; Nagle's delay
    // would dominate the round trip.
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

Fd connectTcp(const std::string& host, const std::string& port, Clock::time_point deadline,
              std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // With AI_NUMERICSERV the port must be numeric, so a port such as "x" fails here.
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        error = std::string("cannot resolve ") + host + ": " + ::gai_strerror(rc);
        return Fd();
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    // This stays as the reason only for an empty list; each failed attempt overwrites it with that
    // address's reason.
    error = "no address";
    for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
        Fd fd = connectOne(*ai, deadline, error);
        if (fd.valid()) return fd;
        // Once the deadline has passed, the remaining addresses are not tried.
        if (millisUntil(deadline) == 0) break;
    }
    error = "cannot connect to " + host + ":" + port + ": " + error;
    return Fd();
}

long sendSome(int fd, const std::string& data, std::string& error) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // With MSG_NOSIGNAL, a peer that has closed gives EPIPE rather than raising SIGPIPE.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The send buffer is full; the count so far is returned, possibly 0, and is not an
            // error.
            break;
        } else {
            error = std::string("send: ") + std::strerror(errno);
            return -1;
        }
    }
    return static_cast<long>(sent);
}

}  // namespace qova::lib
