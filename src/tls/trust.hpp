// How the user trusts the helper's certificate once, as the system wants it: the line the log
// shows when a certificate is made. Pure; thread-safe.
#pragma once

#include <string>

namespace tls {

// "Trust it once for BROWSERS: COMMAND" for the certificate at `certFile` (quoted for the
// shell): on macOS in the user's login keychain, for SSL only, for Safari; on Linux in the
// system's store, for the WebKit browsers, whose GnuTLS trusts the system's bundle (Chromium and
// Firefox keep stores of their own and use the plain port).
std::string trustAdvice(const std::string& certFile);

}  // namespace tls
