// The TLS listener's settings: a server context with the helper's key and certificate, TLS 1.2
// and 1.3 only, HTTP/1.1 the only protocol it names, no client certificates, no renegotiation.
// Made once before serving and never changed after: OpenSSL lets any thread make connections
// from a context that is no longer being set up.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "base/status.hpp"

namespace tls {

using TLSContext = boost::asio::ssl::context;

// A server context with the certificate chain (PEM) at `certFile` and its private key (PEM) at
// `keyFile`. Fails, saying which file and why, when either cannot be read, parsed, or the two do
// not belong together.
base::Result<std::shared_ptr<TLSContext>> loadTLSContext(const std::string& certFile, const std::string& keyFile);

// The same from the two files' texts, read already (`certName` and `keyName` name them in
// messages).
base::Result<std::shared_ptr<TLSContext>> loadTLSContextFromPEM(std::string_view certPEM, std::string_view keyPEM,
                                                                const std::string& certName, const std::string& keyName);

}  // namespace tls
