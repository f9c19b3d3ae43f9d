#include "base/build_info.hpp"

#include <fmt/format.h>

namespace base {

std::string banner() { return fmt::format("QUILMO Rederev Helper v{} ({}/{})", kVersion, kOSName, kArchName); }

}  // namespace base
