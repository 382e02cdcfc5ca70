// tls.h -- TLS for tests: the router identity of this test run, and a
// blocking TLS channel over a connected socket for clients and fake
// servers that speak the wire protocol themselves.
#ifndef TESTING_TESTSUPPORT_TLS_H
#define TESTING_TESTSUPPORT_TLS_H

#include <openssl/ssl.h>
#include <tls.h>  // qova::tls of sim/common

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// The identity every router of this test run serves: the one in
// $QOVA_TEST_TLS_DIR, which the ctest fixture testing.MakeTlsIdentity makes
// at the start of each run; for a test binary run by hand, one made on
// first use by `qova-router --make-tls` in a scratch folder removed at
// exit.  Taking it sets QOVA_TLS_CA_FILE to its certificate, so that
// libqova in this process and every child started after trusts it.
struct TlsIdentity {
    std::string cert;
    std::string key;
};
const TlsIdentity& tlsIdentity();
// A new identity made by `qova-router --make-tls` as router.crt and
// router.key in the folder `dir`; throws std::runtime_error on failure.
TlsIdentity makeTlsIdentity(const std::string& dir);
// {"--tls-cert", cert, "--tls-key", key} of tlsIdentity().
std::vector<std::string> tlsArgs();

// An owned SSL_CTX, as the library and the router hold theirs.
using TlsContext = qova::tls::ContextPtr;

// A client context trusting tlsIdentity(); `maxVersion` below TLS 1.3 makes
// a client of an older TLS, for the router's refusals.
TlsContext clientContext(int maxVersion = TLS1_3_VERSION);
// A server context with tlsIdentity() (or the identity of `cert`/`key`).
TlsContext serverContext(int maxVersion = TLS1_3_VERSION, const std::string& cert = {},
                         const std::string& key = {});

// One TLS connection over a connected socket, which it owns and closes.
// Every wait is bounded by the time-out given; failures throw
// std::runtime_error.
class TlsChannel {
  public:
    enum class Role { Client, Server };
    TlsChannel(int fd, SSL_CTX* ctx, Role role, const std::string& host = "127.0.0.1");
    ~TlsChannel();
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;

    // False, with OpenSSL's reason in `why`, when the handshake fails or the
    // peer closes first.
    bool handshake(std::string& why,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    void send(const std::string& plain);
    // Bytes as they are, outside TLS: garbage or cut records.
    void sendRaw(const std::string& bytes);
    enum class Read { Data, Closed, Timeout };
    // Waits until plain bytes arrive (appended to `plain`), the peer closes
    // or resets, or the time-out passes.
    Read receive(std::string& plain, std::chrono::milliseconds timeout);
    // close_notify (unless `notify` is false: a stream cut short), then
    // the socket's sending side shut: replies can still be read.
    void shutdownSending(bool notify = true);
    // For a server: the host name the client sent (SNI), empty when none.
    std::string serverName() const;
    int fd() const { return fd_; }

  private:
    qova::tls::MemorySession session_;
    int fd_;
};

}  // namespace testsupport

#endif  // TESTING_TESTSUPPORT_TLS_H
