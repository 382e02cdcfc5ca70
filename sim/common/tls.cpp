/*
 * Sets OpenSSL contexts up for TLS 1.3 alone, loads trusted certificates from PEM text, and runs
 * one connection over memory BIOs in MemorySession, so the caller moves the ciphertext itself. The
 * caller loops over feed(), then handshake() or read(), then takeOutput(). fail() turns each
 * OpenSSL outcome into a Result, and a real failure also sets a Failure and its detail text.
 * RecordCutter and looksLikeTls inspect raw bytes without OpenSSL.
 */
#include "tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <stdexcept>

#include "base/secret.h"

namespace qova::tls {
namespace {

// OpenSSL's reason for the error at the top of its queue, then the queue
// emptied so that it does not leak into the next call.
std::string takeErrors() {
    const unsigned long e = ERR_peek_last_error();
    std::string text;
    if (e != 0) {
        // The reason string can be null for unknown codes, so the number is given instead.
        const char* reason = ERR_reason_error_string(e);
        text = reason ? reason : "error " + std::to_string(e);
    }
    ERR_clear_error();
    return text;
}

bool oldProtocol(unsigned long e) {
    // Only errors raised by the SSL library count, so an error from another library with the same
    // reason number is not taken for a version mismatch.
    if (ERR_GET_LIB(e) != ERR_LIB_SSL) return false;
    switch (ERR_GET_REASON(e)) {
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_NO_PROTOCOLS_AVAILABLE:
        case SSL_R_VERSION_TOO_LOW:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool restrictContext(SSL_CTX* ctx) {
    // These options cannot fail, so only the setters that return 1 on success are checked. Tickets
    // are disabled twice: by the option and by num_tickets 0. The session cache is off as well.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    return SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
           SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
           SSL_CTX_set_num_tickets(ctx, 0) == 1 && SSL_CTX_set_max_early_data(ctx, 0) == 1 &&
           SSL_CTX_set_recv_max_early_data(ctx, 0) == 1;
}

ContextPtr clientContext() {
    ContextPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx || !restrictContext(ctx.get())) return nullptr;
    // The trust is exactly what trustPem() adds: no system default paths.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    return ctx;
}

bool trustPem(SSL_CTX* ctx, const std::string& pem, std::string& error) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) {
        error = "out of memory";
        return false;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int added = 0;
    // PEM_read_bio_X509 returns null both at the end of the text and on a bad block. The error
    // queue tells these two apart below.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        // A certificate given twice (one file and a link to it) is no fault.
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        // The store takes its own reference, so the copy read here is freed.
        X509_free(cert);
    }
    BIO_free(bio);
    const unsigned long e = ERR_peek_last_error();
    // Running out of certificates leaves PEM_R_NO_START_LINE as the last error, and any other
    // error means a block did not parse.
    const bool endOfText =
        ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
    const std::string why = takeErrors();
    if (e != 0 && !endOfText) {
        error = "not a PEM certificate file: " + why;
        return false;
    }
    // Text with no PEM block at all passes the check above, since its last error is the same
    // no-start-line, so it is caught here.
    if (added == 0) {
        error = "holds no certificate";
        return false;
    }
    return true;
}

const char* trustedDir() { return QOVA_TRUSTED_DIR; }

bool isAddress(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool looksLikeTls(const unsigned char* data, std::size_t size) {
    // A first byte outside 20 to 24 rules TLS out. For example, 16 03 passes, while the 'G' (71)
    // of a cleartext GET fails.
    if (size >= 1 && (data[0] < 20 || data[0] > 24)) return false;
    return size < 2 || data[1] == 3;
}

void RecordCutter::feed(const unsigned char* data, std::size_t n,
                        std::vector<std::size_t>* dataStarts) {
    // The state carries over between calls: while left_ > 0, body bytes are skipped, and otherwise
    // header bytes are gathered into header_. A record is counted at its first header byte, so its
    // offset is relative to the call that holds that byte.
    std::size_t i = 0;
    while (i < n) {
        if (left_ > 0) {
            const std::size_t take = std::min(left_, n - i);
            left_ -= take;
            i += take;
            continue;
        }
        if (have_ == 0 && data[i] == kApplicationData) {
            ++data_records_;
            if (dataStarts) dataStarts->push_back(i);
        }
        header_[have_++] = data[i++];
        if (have_ == sizeof header_) {
            // Header bytes 3 and 4 hold the length, big-endian: 17 03 03 01 00 leaves 256 body
            // bytes to skip. A zero length goes straight to the next header.
            left_ = static_cast<std::size_t>(header_[3]) << 8 | header_[4];
            have_ = 0;
        }
    }
}

MemorySession::MemorySession(SSL_CTX* ctx, Role role, const std::string& host) : host_(host) {
    ssl_ = SSL_new(ctx);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    if (!ssl_ || !in_ || !out_) {
        BIO_free(in_);
        BIO_free(out_);
        SSL_free(ssl_);
        // The BIOs are not yet owned by ssl_, so each is freed here, and BIO_free and SSL_free
        // accept null.
        throw std::runtime_error("cannot set up TLS: " + takeErrors());
    }
    // An empty input means "more to come", not end of file.
    BIO_set_mem_eof_return(in_, -1);
    // From here on, ssl_ owns both BIOs, so the destructor frees ssl_ alone.
    SSL_set_bio(ssl_, in_, out_);
    if (role == Role::Server) {
        SSL_set_accept_state(ssl_);
        return;
    }
    SSL_set_connect_state(ssl_);
    bool ok = true;
    if (isAddress(host)) {
        // An address is checked against the certificate's IP entries and
        // never sent as a server name.
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) == 1;
    } else {
        SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = SSL_set1_host(ssl_, host.c_str()) == 1 &&
             SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1;
    }
    if (!ok) {
        // SSL_free also frees the attached BIOs, and the throw means the destructor never runs.
        SSL_free(ssl_);
        throw std::runtime_error("cannot check the name " + host + ": " + takeErrors());
    }
}

MemorySession::~MemorySession() { SSL_free(ssl_); }

void MemorySession::feed(const char* data, std::size_t size) {
    while (size > 0) {
        // BIO_write takes an int length, so the input goes in at most 1 MiB at a time.
        const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
        const int n = BIO_write(in_, data, chunk);
        if (n <= 0) throw std::runtime_error("cannot buffer TLS input");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

bool MemorySession::hasOutput() const { return BIO_ctrl_pending(out_) > 0; }

void MemorySession::takeOutput(std::string& out) {
    char buf[16 * 1024];
    for (;;) {
        const int n = BIO_read(out_, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

MemorySession::Result MemorySession::fail(int rc) {
    const int err = SSL_get_error(ssl_, rc);
    // With memory BIOs, WANT_READ and WANT_WRITE mean the same for the caller: move bytes and call
    // again.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return Result::WantInput;
    if (err == SSL_ERROR_ZERO_RETURN) return Result::Closed;
    // The verify result is checked first, because a rejected certificate also ends the handshake
    // with a generic SSL error. The detail comes from the verify code when there is one, and
    // otherwise from the queue.
    const long verify = SSL_get_verify_result(ssl_);
    const unsigned long e = ERR_peek_last_error();
    if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        failure_ = Failure::WrongName;
    } else if (verify != X509_V_OK) {
        failure_ = Failure::Untrusted;
    } else if (oldProtocol(e)) {
        failure_ = Failure::OldProtocol;
    } else {
        failure_ = Failure::Other;
    }
    detail_ = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : takeErrors();
    ERR_clear_error();
    if (detail_.empty()) detail_ = "the connection failed";
    return Result::Failed;
}

MemorySession::Result MemorySession::handshake() {
    const int rc = SSL_do_handshake(ssl_);
    return rc == 1 ? Result::Done : fail(rc);
}

bool MemorySession::handshakeDone() const { return SSL_is_init_finished(ssl_) == 1; }

bool MemorySession::write(const char* plain, std::size_t size) {
    while (size > 0) {
        const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
        const int n = SSL_write(ssl_, plain, chunk);
        if (n <= 0) {
            fail(n);
            return false;
        }
        plain += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

MemorySession::Result MemorySession::read(std::string& plain) {
    char buf[16 * 1024];
    for (;;) {
        const int n = SSL_read(ssl_, buf, sizeof buf);
        if (n > 0) {
            plain.append(buf, static_cast<std::size_t>(n));
            // The stack buffer held decrypted bytes, which may be passwords, so it is wiped after
            // each chunk.
            base::wipe(buf, static_cast<std::size_t>(n));
            continue;
        }
        const Result r = fail(n);
        // Running out of input after reading is normal and reads as Done, while Closed and Failed
        // are passed on. Bytes appended before either one stay in `plain`.
        return r == Result::WantInput ? Result::Done : r;
    }
}

std::string MemorySession::serverName() const {
    const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    return name ? name : "";
}

void MemorySession::shutdown() {
    // This only queues close_notify, which goes out through takeOutput(). Leftover errors are
    // cleared so that a later fail() does not report them.
    SSL_shutdown(ssl_);
    ERR_clear_error();
}

}  // namespace qova::tls
