// Constants of the build: the service's name and version and the product web domain, and the
// banner that names them with the target (port::kOSName, port::kArchName), and the line a program
// prints for --version. Compile-time values; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace base {

inline constexpr std::string_view kServiceName = "quilmo-rederev";
// Both set by the build, from the project's version and its web domain setting.
inline constexpr std::string_view kVersion = QUILMO_VERSION;
inline constexpr std::string_view kWebDomain = QUILMO_WEB_DOMAIN;

// The first line the service logs: "QUILMO Rederev Helper vVERSION (OS/ARCH)".
std::string banner();

// What `program --version` prints: "PROGRAM VERSION" and a line feed.
std::string versionLine(std::string_view program);

}  // namespace base
