// The processor, named as the service names it; the same on every system.
#include "port/port.hpp"

namespace port {

#if defined(__x86_64__)
const std::string_view kArchName = "amd64";
#elif defined(__aarch64__)
const std::string_view kArchName = "arm64";
#else
#error "unknown target architecture"
#endif

}  // namespace port
