/*
 * Loads the router's TLS server identity and creates a new self-signed one. Loading builds a TLS
 * 1.3 server context from a PEM chain and a key file that is read and checked through one open
 * descriptor. Creating validates the extra names and refuses existing paths before anything is
 * made. It then generates a P-256 key and a self-signed certificate over the names from
 * certificateNames(), writes the key before the certificate, and removes the key again if the
 * certificate cannot be written. OpenSSL objects are held in unique_ptr types whose deleters call
 * the matching OpenSSL free function.
 */
#include "tls_identity.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/fd.h"
#include "base/secret.h"
#include "base/secret_file.h"
#include "tls.h"

namespace qova::router {
namespace {

// A key or certificate file is a few KiB; anything larger is not one.
constexpr std::size_t kMaxPemSize = 1024 * 1024;

std::string openSslReason() {
    // Takes the newest queued error and then clears the whole queue, so older failures cannot turn
    // up in a later message.
    const unsigned long e = ERR_peek_last_error();
    const char* reason = e ? ERR_reason_error_string(e) : nullptr;
    ERR_clear_error();
    return reason ? reason : "unknown error";
}

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
void freeNames(GENERAL_NAMES* n) { GENERAL_NAMES_free(n); }
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, freeNames>>;

// Reads the private key file: a regular file of at most kMaxPemSize that
// base::checkSecretFile() takes, checked on the open file.
std::string readKeyFile(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging when the path names a FIFO or device; the type and
    // size checks below then refuse such files.
    const base::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) throw TlsError("cannot read the key " + path + ": " + std::strerror(errno));
    struct stat info {};
    std::string why;
    try {
        // The checks and fstat run on the descriptor that is read afterwards, so the path cannot
        // be swapped for another file in between. Any runtime_error thrown by the check becomes
        // the reason text.
        base::checkSecretFile(fd.get(), path);
        if (::fstat(fd.get(), &info) != 0) {
            why = std::strerror(errno);
        } else if (static_cast<unsigned long long>(info.st_size) > kMaxPemSize) {
            why = "larger than " + std::to_string(kMaxPemSize) + " bytes";
        }
    } catch (const std::runtime_error& e) {
        why = e.what();
    }
    if (!why.empty()) throw TlsError("refusing the key " + path + ": " + why);
    // The buffer is sized from fstat. The loop stops early on end of file or a read error, and
    // resize keeps only the bytes that arrived, so a file that shrank gives shorter text instead
    // of trailing zeros.
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), &text[got], text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
}

// Writes `text` to a new file at `path`, created exclusively with `mode`.
void writeNewFile(const std::string& path, const std::string& text, mode_t mode) {
    // O_EXCL and O_NOFOLLOW make the open fail when anything, a symlink included, already exists
    // at the path, so no existing file is ever written over.
    base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) throw TlsError("cannot create " + path + ": " + std::strerror(errno));
    std::size_t done = 0;
    int error = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 makes no progress, so it is reported as EIO rather than
            // retried.
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The mode is set on the open file as well: a umask must not widen or
    // narrow what was asked for.
    if (error == 0 && ::fchmod(fd.get(), mode) != 0) error = errno;
    const int closeError = fd.close();
    // An error from close counts only when no earlier error happened. On any error the partly
    // written file is removed before throwing.
    if (error == 0) error = closeError;
    if (error != 0) {
        ::unlink(path.c_str());
        throw TlsError("cannot write " + path + ": " + std::strerror(error));
    }
}

std::string pemText(BIO* bio) {
    char* data = nullptr;
    // Copies the memory BIO's contents, which are not zero-terminated, into a string of exactly
    // `size` bytes.
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// The names a new certificate carries: the fixed ones, this host's name and
// the operator's, each once.
std::vector<std::string> certificateNames(const std::vector<std::string>& extra) {
    std::vector<std::string> names{"localhost", "127.0.0.1", "::1"};
    char host[HOST_NAME_MAX + 1] = {};
    // Passing one byte less than the zeroed buffer keeps a terminating zero even when the name is
    // truncated. A host name that fails isHostName() is left out.
    if (::gethostname(host, sizeof host - 1) == 0 && isHostName(host)) names.push_back(host);
    for (const std::string& n : extra) names.push_back(n);
    // Keeps the first copy of each name. An extra "localhost" disappears, and if the host name is
    // a duplicate, names[3] becomes the first remaining extra name.
    std::vector<std::string> unique;
    for (const std::string& n : names)
        if (std::find(unique.begin(), unique.end(), n) == unique.end()) unique.push_back(n);
    return unique;
}

void addName(GENERAL_NAMES* names, const std::string& name) {
    GENERAL_NAME* entry = nullptr;
    if (tls::isAddress(name)) {
        ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str());
        entry = ip ? GENERAL_NAME_new() : nullptr;
        if (entry) {
            // set0 hands `ip` to `entry`, so from here on freeing `entry` frees both.
            GENERAL_NAME_set0_value(entry, GEN_IPADD, ip);
        } else {
            ASN1_OCTET_STRING_free(ip);
        }
    } else {
        entry = GENERAL_NAME_new();
        ASN1_IA5STRING* dns = entry ? ASN1_IA5STRING_new() : nullptr;
        if (dns && ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size())) == 1) {
            GENERAL_NAME_set0_value(entry, GEN_DNS, dns);
        } else {
            ASN1_IA5STRING_free(dns);
            GENERAL_NAME_free(entry);
            entry = nullptr;
        }
    }
    // Once the push succeeds, the GENERAL_NAMES stack owns the entry. On failure the entry is
    // freed here, and the OpenSSL reason is attached.
    if (!entry || sk_GENERAL_NAME_push(names, entry) == 0) {
        GENERAL_NAME_free(entry);
        throw TlsError("cannot name " + name + " in the certificate: " + openSslReason());
    }
}

void addExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is its own issuer, which lets the "hash" subject key identifier be computed
    // from its own public key.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    const bool ok = ext && X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    if (!ok) throw TlsError(std::string("cannot add ") + value + ": " + openSslReason());
}

CertPtr selfSigned(EVP_PKEY* key, const std::vector<std::string>& names) {
    CertPtr cert(X509_new());
    if (!cert) throw TlsError("cannot make a certificate: " + openSslReason());
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) throw TlsError("no random serial number");
    // Clearing the top bit of the first byte keeps the 128-bit big-endian serial positive when it
    // is encoded as an ASN.1 INTEGER.
    serial[0] &= 0x7F;  // positive
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    const bool serialOk = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    // With only the three fixed names there is no host or operator name, so the CN falls back to
    // "localhost".
    const std::string cn = names.size() > 3 ? names[3] : "localhost";
    // Version value 2 means X.509 v3, which the extensions need. Validity runs from now for
    // kIdentityDays × 86400 seconds, which is 71,280,000 seconds for 825 days. Issuer equals
    // subject.
    const bool ok =
        serialOk && X509_set_version(cert.get(), 2) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) &&
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * kIdentityDays) &&
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                   0) == 1 &&
        X509_set_issuer_name(cert.get(), subject) == 1 && X509_set_pubkey(cert.get(), key) == 1;
    if (!ok) throw TlsError("cannot fill in the certificate: " + openSslReason());
    addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), NID_subject_key_identifier, "hash");
    NamesPtr sans(GENERAL_NAMES_new());
    if (!sans) throw TlsError("out of memory");
    for (const std::string& n : names) addName(sans.get(), n);
    // The SAN stack is encoded into the certificate but stays owned by `sans`. Signing comes last,
    // after every extension has been added, so that the signature covers them all.
    if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, sans.get(), 0, 0) != 1 ||
        X509_sign(cert.get(), key, EVP_sha256()) == 0)
        throw TlsError("cannot sign the certificate: " + openSslReason());
    return cert;
}

std::string utcText(const ASN1_TIME* t) {
    std::tm tm{};
    // Returns "?" when the time cannot be converted, so the report still prints.
    if (ASN1_TIME_to_tm(t, &tm) != 1) return "?";
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
    return buf;
}

}  // namespace

bool isHostName(const std::string& name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    // Runs one index past the end so the last label is checked like the others. Example: "a-b.c"
    // passes; "a..b" fails on an empty label; "a." fails on the empty label after the dot; "-a"
    // and "a-" fail on the hyphen rule.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            // When `label` is 0, the short-circuit stops before name[i - 1], so a leading '.'
            // never reads before the string. name[i - label] is the label's first character.
            if (label == 0 || label > 63 || name[i - 1] == '-' || name[i - label] == '-')
                return false;
            label = 0;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (!std::isalnum(c) && c != '-') return false;
        ++label;
    }
    return true;
}

std::unique_ptr<boost::asio::ssl::context> loadServerContext(const std::string& certPath,
                                                             const std::string& keyPath) {
    auto ctx = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    SSL_CTX* native = ctx->native_handle();
    if (!tls::restrictContext(native)) throw TlsError("OpenSSL offers no TLS 1.3");
    if (SSL_CTX_use_certificate_chain_file(native, certPath.c_str()) != 1)
        throw TlsError("cannot load the certificate " + certPath + ": " + openSslReason());
    // The key goes through readKeyFile() so that its file checks apply before any key bytes are
    // parsed.
    std::string pem = readKeyFile(keyPath);
    // `bio` is declared after the wipe guard and is destroyed before it, so the buffer it reads
    // from is wiped only after the BIO is gone.
    const base::WipeOnExit wipePem(pem);
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) throw TlsError("cannot load the key " + keyPath + ": " + openSslReason());
    // SSL_CTX_check_private_key confirms that the key matches the leaf certificate loaded above.
    if (SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1)
        throw TlsError("the key " + keyPath + " does not belong to the certificate " + certPath);
    return ctx;
}

void makeIdentity(const std::string& certPath, const std::string& keyPath,
                  const std::vector<std::string>& extra, std::ostream& out) {
    // All names are checked before any file or key exists, so a bad name leaves nothing behind.
    for (const std::string& n : extra) {
        if (!tls::isAddress(n) && !isHostName(n))
            throw TlsError("--tls-name " + n + " is neither an address nor a host name");
    }
    for (const std::string& path : {keyPath, certPath}) {
        struct stat info {};
        // lstat also counts a dangling symlink as existing, matching the O_NOFOLLOW refusal in
        // writeNewFile().
        if (::lstat(path.c_str(), &info) == 0)
            throw TlsError(path + " exists already; nothing was created");
    }
    const std::vector<std::string> names = certificateNames(extra);
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) throw TlsError("cannot create an ECDSA P-256 key: " + openSslReason());
    const CertPtr cert = selfSigned(key.get(), names);

    BioPtr keyBio(BIO_new(BIO_s_mem()));
    BioPtr certBio(BIO_new(BIO_s_mem()));
    if (!keyBio || !certBio ||
        PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1 ||
        PEM_write_bio_X509(certBio.get(), cert.get()) != 1)
        throw TlsError("cannot write PEM: " + openSslReason());
    std::string keyPem = pemText(keyBio.get());
    const base::WipeOnExit wipeKey(keyPem);
    // The key is written first and with mode 0600. If the certificate write then fails, the key is
    // removed, so no key is left without its certificate.
    writeNewFile(keyPath, keyPem, 0600);
    try {
        writeNewFile(certPath, pemText(certBio.get()), 0644);
    } catch (...) {
        ::unlink(keyPath.c_str());
        throw;
    }

    std::string list;
    // Joins the names with ", " for the report, in the same order as in the certificate.
    for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
    out << "created the private key " << keyPath << " (ECDSA P-256, mode 0600)\n"
        << "created the self-signed certificate " << certPath << " naming " << list << "\n"
        << "valid from " << utcText(X509_get0_notBefore(cert.get())) << " until "
        << utcText(X509_get0_notAfter(cert.get())) << " (" << kIdentityDays << " days)\n"
        << "to renew it: run qova-router --make-tls again with new paths, serve them with "
           "--tls-cert and --tls-key, and give clients the new certificate\n"
        << "clients must trust " << certPath << ": copy it into " << tls::trustedDir()
        << "/ of each client host, or name it in QOVA_TLS_CA_FILE or in the ini file's [tls] "
           "ca_file\n";
}

}  // namespace qova::router
