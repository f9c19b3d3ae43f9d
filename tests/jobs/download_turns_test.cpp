// Downloads' turns: a few at once, a bounded number waiting, and a cancel that ends a wait.
#include "jobs/download_turns.hpp"

#include <gtest/gtest.h>

#include <future>
#include "port/stop.hpp"

namespace {

using jobs::DownloadTicket;
using jobs::DownloadTurns;

TEST(DownloadTurns, AFewAtOnceTheRestWaitPastTheLimitRefused) {
  DownloadTurns turns(2, 2);
  DownloadTicket a(turns), b(turns);
  ASSERT_TRUE(a.admitted() && b.admitted());
  EXPECT_TRUE(a.wait());
  EXPECT_TRUE(b.wait());
  // c waits for a turn: two run. While it and one more wait, a third waiting job is refused.
  DownloadTicket c(turns);
  ASSERT_TRUE(c.admitted());
  auto third = std::async(std::launch::async, [&] { return c.wait(); });
  DownloadTicket d(turns);
  EXPECT_TRUE(d.admitted());
  {
    DownloadTicket e(turns);
    EXPECT_FALSE(e.admitted());
    EXPECT_FALSE(e.wait());
  }
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  a.release();
  EXPECT_TRUE(third.get());
  // A place given back lets the next job in: d's wait is cancelled, then one more is admitted.
  port::StopSource cancel;
  auto cancelled = std::async(std::launch::async, [&] { return d.wait(cancel.get_token()); });
  EXPECT_EQ(cancelled.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  cancel.request_stop();
  EXPECT_FALSE(cancelled.get());
  d.release();
  DownloadTicket f(turns), g(turns);
  EXPECT_TRUE(f.admitted() && g.admitted());
  DownloadTicket h(turns);
  EXPECT_FALSE(h.admitted());
}

}  // namespace
