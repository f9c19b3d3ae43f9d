// Downloads' turns: a few at once, a bounded number waiting, a bounded number under way in
// every phase, and a cancel that ends a wait.
#include "jobs/download_turns.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include "port/stop.hpp"

namespace {

using jobs::DownloadTicket;
using jobs::DownloadTurns;

TEST(DownloadTurns, AFewAtOnceTheRestWaitPastTheLimitRefused) {
  DownloadTurns turns(2, 2, 100);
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
  EXPECT_EQ(h.admission(), DownloadTicket::Admission::kTooManyWaiting);
}

// A job that has given back its turn to upload keeps its place among the jobs under way until
// it ends: past the bound a job is refused however few wait, and a refused one frees no place.
TEST(DownloadTurns, JobsUnderWayAreBoundedInEveryPhase) {
  using Admission = DownloadTicket::Admission;
  DownloadTurns turns(2, 4, 3);
  auto uploading = std::make_unique<DownloadTicket>(turns);
  DownloadTicket downloading(turns), waiting(turns);
  ASSERT_TRUE(uploading->wait());
  uploading->release();
  ASSERT_TRUE(downloading.wait());
  for (int i = 0; i < 2; ++i) {
    DownloadTicket refused(turns);
    EXPECT_EQ(refused.admission(), Admission::kTooManyJobs) << i;
    EXPECT_FALSE(refused.wait());
  }
  uploading.reset();
  DownloadTicket next(turns);
  EXPECT_EQ(next.admission(), Admission::kAdmitted);
  DownloadTicket refused(turns);
  EXPECT_EQ(refused.admission(), Admission::kTooManyJobs);
}

}  // namespace
