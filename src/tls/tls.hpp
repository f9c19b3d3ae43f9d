// The TLS listener's settings: a server context with the helper's key and certificate, TLS 1.2
// and 1.3 only, HTTP/1.1 the only protocol it names, no client certificates, no renegotiation.
// Made once before serving and never changed after: OpenSSL lets any thread make connections
// from a context that is no longer being set up.
#pragma once

#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "base/status.hpp"

namespace tls {

using TLSContext = boost::asio::ssl::context;

// A server context that serves `cert` with its private key `key` (ensureCertificate's pair, read
// and checked there; the context holds references of its own). Fails where OpenSSL refuses them.
base::Result<std::shared_ptr<TLSContext>> makeTLSContext(X509* cert, EVP_PKEY* key);

}  // namespace tls
