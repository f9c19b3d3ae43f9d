// Constants of the build: the service's name and version, the target's operating system and
// architecture names, and the product web domain. Compile-time values; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "port/port.hpp"

namespace base {

inline constexpr std::string_view kServiceName = "quilmo-rederev";
// Both set by the build, from the project's version and its web domain setting.
inline constexpr std::string_view kVersion = QUILMO_VERSION;
inline constexpr std::string_view kWebDomain = QUILMO_WEB_DOMAIN;

// The target's operating system and processor, as the service names them ("linux", "darwin";
// "amd64", "arm64").
inline const std::string_view& kOSName = port::kOSName;
inline const std::string_view& kArchName = port::kArchName;

// The first line the service logs: "QUILMO Rederev Helper vVERSION (OS/ARCH)".
std::string banner();

}  // namespace base
