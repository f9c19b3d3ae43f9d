/*
 * Puts the shell-quoted path into one of two commands, chosen by platform, and runs neither.
 */
#include "tls/trust.hpp"

#include "base/path.hpp"
#include "port/port.hpp"

namespace tls {

std::string trustAdvice(const std::string& certFile) {
  const std::string quoted = base::shellQuote(certFile);
  if (port::kOSName == "darwin")
    return "Trust it once for Safari: security add-trusted-cert -r trustRoot -p ssl -k "
           "~/Library/Keychains/login.keychain-db " + quoted;
  // update-ca-certificates takes up only files ending in .crt, hence the ending of the copy's
  // name.
  return "Trust it once for WebKit browsers: sudo cp " + quoted +
         " /usr/local/share/ca-certificates/quilmo-rederev-localhost.crt && sudo update-ca-certificates";
}

}  // namespace tls
