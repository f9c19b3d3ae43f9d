// Downloads' turns: a few at once, a bounded number waiting, a bounded number under way in
// every phase, and a cancel that ends a wait.
#include "jobs/download_turns.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <vector>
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

// A job in line behind another with the same files is counted only once it holds them: before,
// it fills neither the waiting places nor those under way; then it enters past the waiting
// limit (it takes the place of the job it followed), not past the jobs under way.
TEST(DownloadTurns, AJobInLineForItsFilesIsCountedOnceItHoldsThem) {
  using Admission = DownloadTicket::Admission;
  struct Case {
    const char* name;
    size_t waiting, jobs;
    size_t counted, inLine;    // tickets counted at once, and in line
    std::vector<bool> enters;  // what enter() yields for the first of those in line
    Admission next;            // one more job that holds its files
  } cases[] = {
      {"in line: no waiting place", 2, 16, 1, 6, {}, Admission::kAdmitted},
      {"in line: no place under way", 16, 2, 1, 6, {}, Admission::kAdmitted},
      {"holding its files: past the waiting limit", 1, 16, 1, 2, {true, true}, Admission::kTooManyWaiting},
      {"holding its files: not past the jobs under way", 16, 2, 1, 2, {true, false}, Admission::kTooManyJobs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadTurns turns(1, c.waiting, c.jobs);
    std::vector<std::unique_ptr<DownloadTicket>> held;
    for (size_t i = 0; i < c.counted; ++i) held.push_back(std::make_unique<DownloadTicket>(turns));
    std::vector<std::unique_ptr<DownloadTicket>> inLine;
    for (size_t i = 0; i < c.inLine; ++i)
      inLine.push_back(std::make_unique<DownloadTicket>(turns, DownloadTicket::Counted::kOnceItHoldsItsFiles));
    std::vector<bool> entered;
    for (size_t i = 0; i < c.enters.size(); ++i) entered.push_back(inLine[i]->enter());
    EXPECT_EQ(entered, c.enters);
    for (size_t i = 0; i < c.enters.size(); ++i) EXPECT_EQ(inLine[i]->admitted(), c.enters[i]) << i;
    DownloadTicket next(turns);
    EXPECT_EQ(next.admission(), c.next);
  }
}

// A ticket in line that never entered, or was refused, gives back nothing it did not hold.
TEST(DownloadTurns, LeavingTheLineFreesNoPlace) {
  DownloadTurns turns(1, 1, 1);
  {
    DownloadTicket neverEntered(turns, DownloadTicket::Counted::kOnceItHoldsItsFiles);
    EXPECT_FALSE(neverEntered.wait());
  }
  DownloadTicket first(turns);
  ASSERT_TRUE(first.admitted());
  {
    DownloadTicket refused(turns, DownloadTicket::Counted::kOnceItHoldsItsFiles);
    EXPECT_FALSE(refused.enter());
    EXPECT_EQ(refused.admission(), DownloadTicket::Admission::kTooManyJobs);
    EXPECT_FALSE(refused.wait());
  }
  DownloadTicket second(turns);
  EXPECT_EQ(second.admission(), DownloadTicket::Admission::kTooManyJobs);
}

// The figures the page is promised, as a DownloadTurns made with its defaults keeps them: four
// downloads at once, 64 jobs waiting, 128 jobs under way in all their phases.
TEST(DownloadTurns, TheDefaultsAreThePromisedFigures) {
  using Admission = DownloadTicket::Admission;
  DownloadTurns turns;
  std::vector<std::unique_ptr<DownloadTicket>> tickets;
  auto add = [&] {
    tickets.push_back(std::make_unique<DownloadTicket>(turns));
    return tickets.back()->admission();
  };
  // Whether the newest ticket gets a turn within `within`; a wait that has none is cancelled.
  auto turn = [&](std::chrono::milliseconds within) {
    port::StopSource cancel;
    auto waited = std::async(std::launch::async, [&, ticket = tickets.back().get()] { return ticket->wait(cancel.get_token()); });
    if (waited.wait_for(within) != std::future_status::ready) cancel.request_stop();
    return waited.get();
  };
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(add(), Admission::kAdmitted) << i;
    ASSERT_TRUE(turn(std::chrono::seconds(30))) << "no turn for download " << i;
  }
  ASSERT_EQ(add(), Admission::kAdmitted);
  EXPECT_FALSE(turn(std::chrono::milliseconds(50))) << "a fifth download at once";
  // 64 wait, that fifth among them; the 65th is refused.
  for (int i = 1; i < 64; ++i) ASSERT_EQ(add(), Admission::kAdmitted) << i;
  EXPECT_EQ(add(), Admission::kTooManyWaiting);
  tickets.pop_back();
  // The waiting give back their places as if they had downloaded, each still under way.
  for (size_t i = 4; i < tickets.size(); ++i) tickets[i]->release();
  while (tickets.size() < 128) ASSERT_EQ(add(), Admission::kAdmitted) << tickets.size();
  EXPECT_EQ(add(), Admission::kTooManyJobs);
}

}  // namespace
