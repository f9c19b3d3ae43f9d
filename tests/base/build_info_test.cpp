#include "base/build_info.hpp"

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "port/port.hpp"

namespace {

// The names come from the compiler's own macros; the expectation from the build system's view of
// the target. A cross build run under an emulator shows them agree there too.
TEST(BuildInfo, NamesTheTarget) {
  EXPECT_EQ(std::string(port::kOSName) + "/" + std::string(port::kArchName), testing_support::kExpectedTarget);
  EXPECT_EQ(base::banner(), testing_support::kExpectedBanner);
}

}  // namespace
