#include "base/build_info.hpp"

#include <fmt/format.h>

#include "port/port.hpp"

namespace base {

std::string banner() { return fmt::format("QUILMO Rederev Helper v{} ({}/{})", kVersion, port::kOSName, port::kArchName); }

std::string versionLine(std::string_view program) { return fmt::format("{} {}\n", program, kVersion); }

}  // namespace base
