// Constants of the build: the service's name and version, the target's operating system and
// architecture names, and the product web domain. Compile-time values; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace base {

inline constexpr std::string_view kServiceName = "quilmo-rederev";
// Both set by the build, from the project's version and its web domain setting.
inline constexpr std::string_view kVersion = QUILMO_VERSION;
inline constexpr std::string_view kWebDomain = QUILMO_WEB_DOMAIN;

#if defined(__APPLE__)
inline constexpr std::string_view kOSName = "darwin";
#elif defined(__linux__)
inline constexpr std::string_view kOSName = "linux";
#elif defined(__FreeBSD__)
inline constexpr std::string_view kOSName = "freebsd";
#else
#error "unknown target operating system"
#endif

#if defined(__x86_64__)
inline constexpr std::string_view kArchName = "amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArchName = "arm64";
#elif defined(__i386__)
inline constexpr std::string_view kArchName = "386";
#else
#error "unknown target architecture"
#endif

// The first line the service logs: "QUILMO Rederev Helper vVERSION (OS/ARCH)".
std::string banner();

}  // namespace base
