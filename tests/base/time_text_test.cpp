/*
 * Checks three UTC renderings of the same instant against fixed text.
 */
#include "base/time_text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(TimeText, EachForm) {
  struct Case {
    // 951868799 is the last second of a leap day, in a century year that has one because 2000
    // divides by 400. 1772694489 has a one-digit day, hour, minute and second, which shows the
    // zero padding.
    std::time_t t;
    const char* utc;
    const char* rfc3339;
    const char* http;
  } cases[] = {
      {0, "1970-01-01 00:00:00 UTC", "1970-01-01T00:00:00Z", "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951868799, "2000-02-29 23:59:59 UTC", "2000-02-29T23:59:59Z", "Tue, 29 Feb 2000 23:59:59 GMT"},
      {1772694489, "2026-03-05 07:08:09 UTC", "2026-03-05T07:08:09Z", "Thu, 05 Mar 2026 07:08:09 GMT"},
      {1787133600, "2026-08-19 10:00:00 UTC", "2026-08-19T10:00:00Z", "Wed, 19 Aug 2026 10:00:00 GMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utc);
    EXPECT_EQ(base::utcText(c.t), c.utc);
    EXPECT_EQ(base::rfc3339UTC(c.t), c.rfc3339);
    // A time within the second is the second's, as a clock's reading is.
    EXPECT_EQ(base::rfc3339UTC(std::chrono::system_clock::from_time_t(c.t) + std::chrono::milliseconds(999)),
              c.rfc3339);
    EXPECT_EQ(base::httpDate(c.t), c.http);
  }
}

}  // namespace
