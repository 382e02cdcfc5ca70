// tls_identity.h -- the router's TLS identity: the certificate chain and
// private key it serves with (--tls-cert, --tls-key), and the new identity
// that --make-tls creates.
#ifndef SIM_ROUTER_TLS_IDENTITY_H
#define SIM_ROUTER_TLS_IDENTITY_H

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qova::router {

// Why an identity cannot be loaded or made; the text is for the operator.
class TlsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The server context: TLS 1.3 only, no tickets, no early data, the chain of
// `certPath` (PEM, leaf first) and the key of `keyPath` (PEM).  A key file
// that base::checkSecretFile() refuses (group or others may read or write
// it, or another user owns it; below $CREDENTIALS_DIRECTORY anything goes)
// is refused, as ssh refuses such keys.  Throws TlsError.
std::unique_ptr<boost::asio::ssl::context> loadServerContext(const std::string& certPath,
                                                             const std::string& keyPath);

// Days a certificate made by makeIdentity is valid.
inline constexpr int kIdentityDays = 825;

// Creates a new ECDSA P-256 key at `keyPath` (mode 0600, never over an
// existing file) and a self-signed certificate at `certPath` (mode 0644,
// neither over one) naming localhost, 127.0.0.1, ::1, this host's name and
// each of `names` (an address as an IP entry, a name as a DNS entry), and
// tells on `out` what it made, how long it is valid, how to renew it and
// which file clients must trust.  Throws TlsError; a name that is neither
// an address nor a host name is refused before anything is created.
void makeIdentity(const std::string& certPath, const std::string& keyPath,
                  const std::vector<std::string>& names, std::ostream& out);

// True when `name` can stand in a certificate's DNS entry: labels of
// letters, digits and '-', joined by '.', at most 253 bytes.
bool isHostName(const std::string& name);

}  // namespace qova::router

#endif  // SIM_ROUTER_TLS_IDENTITY_H
