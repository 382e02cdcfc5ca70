// tls.cpp -- see testsupport/tls.h.
#include "testsupport/tls.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "testsupport/process.h"
#include "testsupport/router.h"
#include "testsupport/scratch.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;
using Session = qova::tls::MemorySession;

// The identity of the test run (QOVA_TEST_TLS_DIR, made by the ctest
// fixture), or, for a test binary run by hand, one made for this process
// in a scratch folder removed by the process that made it only (a forked
// child that exits leaves it alone).
struct IdentityHolder {
    // The owner's pid lets the destructor tell the creating process from a forked child.
    IdentityHolder() : owner(::getpid()) {
        const char* runDir = std::getenv("QOVA_TEST_TLS_DIR");
        if (runDir && *runDir) {
            identity = {std::string(runDir) + "/router.crt", std::string(runDir) + "/router.key"};
            if (::access(identity.cert.c_str(), R_OK) != 0 ||
                ::access(identity.key.c_str(), R_OK) != 0)
                throw std::runtime_error(std::string("no test identity in ") + runDir);
        } else {
            // Held by pointer so that a forked child's static destructor can skip deleting it.
            dir = new ScratchDir;
            identity = makeTlsIdentity(dir->path());
        }
        ::setenv("QOVA_TLS_CA_FILE", identity.cert.c_str(), 1);
    }
    ~IdentityHolder() {
        if (::getpid() == owner) delete dir;
    }
    IdentityHolder(const IdentityHolder&) = delete;
    IdentityHolder& operator=(const IdentityHolder&) = delete;
    ScratchDir* dir = nullptr;
    TlsIdentity identity;
    pid_t owner;
};

// Clamped at 0 because poll treats a negative time-out as waiting forever.
int millisLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

TlsContext limited(SSL_CTX* ctx, int maxVersion) {
    // Ownership is taken first, so a throw below still frees the context.
    TlsContext owned(ctx);
    if (!owned) throw std::runtime_error("SSL_CTX_new failed");
    if (maxVersion >= TLS1_3_VERSION) {
        if (!qova::tls::restrictContext(ctx)) throw std::runtime_error("no TLS 1.3");
    } else {
        // Pins both bounds, so TLS1_2_VERSION allows exactly TLS 1.2.
        SSL_CTX_set_min_proto_version(ctx, maxVersion);
        SSL_CTX_set_max_proto_version(ctx, maxVersion);
    }
    return owned;
}

}  // namespace

const TlsIdentity& tlsIdentity() {
    // A function-local static, built on the first call only; if its constructor throws, the next
    // call tries again.
    static IdentityHolder holder;
    return holder.identity;
}

TlsIdentity makeTlsIdentity(const std::string& dir) {
    TlsIdentity made{dir + "/router.crt", dir + "/router.key"};
    const RunResult r =
        run({routerPath(), "--make-tls", "--tls-cert", made.cert, "--tls-key", made.key});
    if (r.exitCode() != 0) throw std::runtime_error("qova-router --make-tls failed: " + r.err);
    return made;
}

std::vector<std::string> tlsArgs() {
    const TlsIdentity& id = tlsIdentity();
    return {"--tls-cert", id.cert, "--tls-key", id.key};
}

TlsContext clientContext(int maxVersion) {
    TlsContext ctx = limited(SSL_CTX_new(TLS_client_method()), maxVersion);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    std::string why;
    if (!qova::tls::trustPem(ctx.get(), readFile(tlsIdentity().cert), why))
        throw std::runtime_error("cannot trust the test identity: " + why);
    return ctx;
}

TlsContext serverContext(int maxVersion, const std::string& cert, const std::string& key) {
    TlsContext ctx = limited(SSL_CTX_new(TLS_server_method()), maxVersion);
    // Each path falls back to the run's identity on its own.
    const std::string certPath = cert.empty() ? tlsIdentity().cert : cert;
    const std::string keyPath = key.empty() ? tlsIdentity().key : key;
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), certPath.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), keyPath.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("cannot load the identity " + certPath);
    return ctx;
}

TlsChannel::TlsChannel(int fd, SSL_CTX* ctx, Role role, const std::string& host)
    : session_(ctx, role == Role::Client ? Session::Role::Client : Session::Role::Server, host),
      fd_(fd) {}

// The channel owns the socket from construction, so it is closed even if no handshake ran.
TlsChannel::~TlsChannel() { ::close(fd_); }

void TlsChannel::sendRaw(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a vanished peer throw an error rather than raise SIGPIPE.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
}

bool TlsChannel::handshake(std::string& why, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        const Session::Result r = session_.handshake();
        std::string out;
        session_.takeOutput(out);
        // Output is flushed before the result is checked, so an alert from a failed step still
        // reaches the peer.
        if (!out.empty()) sendRaw(out);
        if (r == Session::Result::Done) return true;
        if (r != Session::Result::WantInput) {
            why = session_.detail();
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        // A poll error, EINTR included, is reported as the time-out.
        if (::poll(&p, 1, millisLeft(deadline)) <= 0) {
            why = "no handshake in time";
            return false;
        }
        char buf[16 * 1024];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            why = n == 0 ? "closed by the peer" : std::strerror(errno);
            return false;
        }
        session_.feed(buf, static_cast<std::size_t>(n));
    }
}

void TlsChannel::send(const std::string& plain) {
    if (!session_.write(plain.data(), plain.size()))
        throw std::runtime_error("TLS write failed: " + session_.detail());
    std::string out;
    session_.takeOutput(out);
    sendRaw(out);
}

TlsChannel::Read TlsChannel::receive(std::string& plain, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    // Records that came with the end of the handshake may wait already.
    bool buffered = true;
    for (;;) {
        // The first round skips poll and reads what the session already holds.
        if (!buffered) {
            pollfd p{fd_, POLLIN, 0};
            const int rc = ::poll(&p, 1, millisLeft(deadline));
            if (rc < 0 && errno == EINTR) continue;
            if (rc <= 0) return Read::Timeout;
            char buf[16 * 1024];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return Read::Closed;
            session_.feed(buf, static_cast<std::size_t>(n));
        }
        buffered = false;
        const std::size_t before = plain.size();
        const Session::Result r = session_.read(plain);
        std::string out;
        session_.takeOutput(out);
        if (!out.empty()) sendRaw(out);
        if (r == Session::Result::Failed || r == Session::Result::Closed) {
            // Plain text decoded in the same round as a close still counts as Data.
            return plain.size() > before ? Read::Data : Read::Closed;
        }
        // A round that decoded nothing, such as one with only post-handshake records, polls again.
        if (plain.size() > before) return Read::Data;
    }
}

std::string TlsChannel::serverName() const { return session_.serverName(); }

void TlsChannel::shutdownSending(bool notify) {
    if (notify) {
        session_.shutdown();
        std::string out;
        session_.takeOutput(out);
        if (!out.empty()) sendRaw(out);
    }
    ::shutdown(fd_, SHUT_WR);
}

}  // namespace testsupport
