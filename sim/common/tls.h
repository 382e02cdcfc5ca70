// tls.h -- TLS 1.3 as both ends of the wire use it (OpenSSL 3), and the
// record layer seen from outside.
//
// Every connection between libqova and qova-router runs inside TLS 1.3:
// older versions are refused by both ends, no session tickets are issued
// and no early data is taken (a replayed request could change a password
// twice).  The router uses Boost.Asio's SSL stream over a context set up by
// restrictContext(); libqova drives a MemorySession, which keeps OpenSSL
// away from the socket, so that the library's own poll/recv/send (with
// MSG_NOSIGNAL) stay in charge and a cleartext peer is seen in its first
// bytes.  Nothing here writes cryptography: it only sets OpenSSL up.
#ifndef SIM_COMMON_TLS_H
#define SIM_COMMON_TLS_H

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qova::tls {

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using ContextPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// TLS 1.3 only, no session tickets, no early data, no compression.  False
// when OpenSSL refuses one of them.
bool restrictContext(SSL_CTX* ctx);

// A client context that verifies the peer against no certificate yet; add
// them with trustPem().  Null when OpenSSL cannot make one.
ContextPtr clientContext();

// Adds every certificate of the PEM text `pem` to the context's trust.
// False, with the reason in `error`, when it holds none or does not parse.
bool trustPem(SSL_CTX* ctx, const std::string& pem, std::string& error);

// The folder whose *.crt and *.pem files a client trusts when neither its
// ini file nor QOVA_TLS_CA_FILE names a file: <sysconfdir>/qova/trusted.d
// of the install prefix.
const char* trustedDir();

// True when `host` is an IPv4 or IPv6 address rather than a name.
bool isAddress(const std::string& host);

// The first bytes every TLS peer sends: a record header (content type 20 to
// 24, protocol major version 3).  `size` may be less than a header; what is
// there must fit.
bool looksLikeTls(const unsigned char* data, std::size_t size);

// Follows the record boundaries of one direction of a TLS connection from
// its raw bytes: each record is a 5-byte header (type, version, length) and
// `length` bytes.  Bytes outside any valid record are not told apart: a
// peer that sends garbage is judged by OpenSSL, not here.
class RecordCutter {
  public:
    // Content type of application data: after the handshake, every record
    // of TLS 1.3 carries it on the outside.
    static constexpr std::uint8_t kApplicationData = 0x17;

    // Takes `n` more bytes; when `dataStarts` is given, appends to it the
    // offset within them of each application-data record that begins there.
    void feed(const unsigned char* data, std::size_t n,
              std::vector<std::size_t>* dataStarts = nullptr);
    // A record has begun and is not whole yet.
    bool midRecord() const { return have_ > 0 || left_ > 0; }
    // Application-data records begun so far.
    std::size_t applicationRecords() const { return data_records_; }

  private:
    unsigned char header_[5] = {};
    std::size_t have_ = 0;  // header bytes seen of the current record
    std::size_t left_ = 0;  // body bytes still to come
    std::size_t data_records_ = 0;
};

// One TLS connection whose bytes travel through a pair of memory BIOs: the caller feeds
// what the network brought with feed(), sends what takeOutput() hands over,
// and reads and writes plain bytes.  The SSL object is new for every
// session; nothing is resumed.
class MemorySession {
  public:
    enum class Role { Client, Server };
    enum class Result { Done, WantInput, Failed, Closed };

    // For a client, `host` is the name or address the certificate must
    // name; the server name goes out only for a name.  `ctx` must outlive
    // the session.  Throws std::runtime_error when OpenSSL cannot set up.
    MemorySession(SSL_CTX* ctx, Role role, const std::string& host = "");
    ~MemorySession();
    MemorySession(const MemorySession&) = delete;
    MemorySession& operator=(const MemorySession&) = delete;

    void feed(const char* data, std::size_t size);
    // Appends the bytes waiting to go to the peer to `out`.
    void takeOutput(std::string& out);
    bool hasOutput() const;

    // Goes on with the handshake: Done once it is complete.
    Result handshake();
    bool handshakeDone() const;
    // Encrypts all of `plain`; the records wait in the output.
    bool write(const char* plain, std::size_t size);
    // Appends every plain byte that can be decrypted now to `plain`.
    // WantInput: more needs to come; Closed: the peer sent close_notify.
    Result read(std::string& plain);
    // Queues close_notify.
    void shutdown();
    // For a server: the name the client sent (SNI), empty when none.
    std::string serverName() const;

    // Why the last Failed came.  Untrusted: the chain reaches no trusted
    // certificate; WrongName: it does not name the host; OldProtocol: the
    // peer offers no TLS 1.3; Other: anything else (see detail()).
    enum class Failure { None, Untrusted, WrongName, OldProtocol, Other };
    Failure failure() const { return failure_; }
    // OpenSSL's words for the failure.
    const std::string& detail() const { return detail_; }

  private:
    Result fail(int rc);

    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;   // ciphertext from the peer, owned by ssl_
    BIO* out_ = nullptr;  // ciphertext to the peer, owned by ssl_
    std::string host_;
    Failure failure_ = Failure::None;
    std::string detail_;
};

}  // namespace qova::tls

#endif  // SIM_COMMON_TLS_H
