// The job from admission to answer, with the services handed in: what it answers and keeps at
// each step, the repair it starts, and a cancel that ends it at once in every phase.
#include "jobs/job.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "base/scope_guard.hpp"
#include "helpers.hpp"
#include "jobs/audio.hpp"
#include "jobs/job_files.hpp"
#include "jobs/job_lock.hpp"
#include "manual_clock.hpp"
#include "release_host.hpp"
#include "sys/exec.hpp"
#include "sys/files.hpp"
#include "tools/tool_dir.hpp"
#include "tools/ytdlp.hpp"
#include "test_server.hpp"
#include "upload_receiver.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::fixturesDir;
using testing_support::TempDir;
using Code = base::StatusCode;

// The helper's own rule: a cancelled job has ended this soon after the cancel, in every phase.
// Under qemu-user every instruction costs some tens of times its own; the arm64 build's rule is
// the machine's, where it runs natively (still well under libcurl's second).
#ifdef QUILMO_UNDER_EMULATOR
constexpr auto kCancelWithin = 500ms;
#else
constexpr auto kCancelWithin = 100ms;
#endif

// The services of one test: a tool directory with an updater whose repairs are only counted,
// a yt-dlp of the test's, and the job's files in a temporary directory of its own.
struct Services {
  // With `fakeFFmpeg` the tool directory holds the fake ffmpeg and ffprobe, which the helper runs
  // itself: strategy 1 runs as the pipeline. Without, Debian's on PATH would be found.
  explicit Services(bool fakeFFmpeg = true) {
    if (!fakeFFmpeg) return;
    for (const char* name : {"ffmpeg", "ffprobe"})
      testing_support::writeFile(toolDir.file(name), testing_support::readFile(fixturesDir() + "/fake-" + name), 0755);
  }
  TempDir tmp, toolDir;
  jobs::JobFiles files{tmp.path()};
  jobs::JobRegistry registry;
  jobs::DownloadTurns turns{1, 4, 8};
  std::mutex mutex;
  std::vector<std::string> repairs;  // under mutex
  tools::RepairStarter repairStarter{updater(), {}, [this](const std::string&, tools::RepairTarget target) {
                                       std::lock_guard<std::mutex> lock(mutex);
                                       repairs.push_back(target == tools::RepairTarget::kDeno ? "deno" : "yt-dlp");
                                       return base::Status();
                                     }};
  std::function<base::Result<std::string>(const std::string& dir, port::StopToken)> ytdlp =
      [](const std::string&, port::StopToken) { return base::Result<std::string>(fixturesDir() + "/fake-yt-dlp"); };
  jobs::JobServices services{
      files, registry, turns, repairStarter,
      tools::ToolProvider{[this] { return toolDir.path(); },
                          [this](const std::string& dir, port::StopToken stop) { return ytdlp(dir, stop); }}};

  std::string updater() {
    const std::string path = toolDir.file("quilmo-rederev-update");
    testing_support::writeFile(path, "#!/bin/sh\n", 0755);
    return path;
  }
  std::vector<std::string> repairsRun() {
    std::lock_guard<std::mutex> lock(mutex);
    return repairs;
  }
  // The job's files left in the temporary directory.
  std::vector<std::string> leftFiles() const { return testing_support::listDir(tmp.path()); }
  // Waits, a bounded while, until the one job with `id` shows `seen`; false if it never does.
  bool waitFor(const std::string& id, const std::function<bool(const jobs::JobProgress&)>& seen) {
    for (int i = 0; i < 10000; ++i) {
      const auto jobs = registry.progress(id);
      if (jobs.size() == 1 && seen(jobs[0])) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

jobs::JobRequest request(const std::string& id, const std::string& video, const std::string& uploadURL) {
  return {id, video, uploadURL, "secret-token-1"};
}

TEST(Job, AnswersAndKeepsEachWayItEnds) {
  testing_support::UploadReceiver rx;
  rx.answer("/refuses", testing_support::TestServer::reply(500, "full"));
  struct Case {
    const char* name;
    std::string video, path;
    const char* tool;  // the provider's failure, if any
    Code code;
    std::string error, reason;
    std::vector<std::string> repairs;
  } cases[] = {
      {"uploaded", "fake:mp3=5000|none", "/up", nullptr, Code::kOk, "", "", {}},
      {"no tool", "fake:mp3=5000|none", "/up", "no yt-dlp found", Code::kUnavailable, "yt-dlp not available: no yt-dlp found", "other", {}},
      {"download fails", "fake:exit=1|exit=1", "/up", nullptr, Code::kUnknown,
       "Download failed: yt-dlp failed: exit status 1\nstrategy 2 output <&>\n", "other", {}},
      {"outdated: a repair", "fake:says=outdated,exit=1|says=outdated,exit=1", "/up", nullptr, Code::kUnknown,
       "Download failed: yt-dlp failed: exit status 1\nstrategy 2 output <&>\n"
       "ERROR: unable to download video data: HTTP Error 403: Forbidden\n",
       "outdated", {"yt-dlp"}},
      {"the site's bot check: none", "fake:says=bot,exit=1|says=bot,exit=1", "/up", nullptr, Code::kUnknown,
       "Download failed: yt-dlp failed: exit status 1\nstrategy 2 output <&>\n"
       "ERROR: [youtube] abc: Sign in to confirm you’re not a bot. Use --cookies-from-browser or --cookies for the "
       "authentication.\n",
       "bot-check", {}},
      {"upload refused", "fake:mp3=5000|none", "/refuses", nullptr, Code::kUnknown,
       "Upload failed: server rejected (HTTP 500): full", "upload", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Services s;
    if (c.tool)
      s.ytdlp = [&c](const std::string&, port::StopToken) { return base::Result<std::string>(base::Status(c.tool)); };
    testing_support::LogCapture log;
    const jobs::JobResult got = jobs::runJob(request("j", c.video, rx.url(c.path)), s.services);
    EXPECT_EQ(got.status.code(), c.code);
    EXPECT_EQ(got.status.message(), c.error);
    ASSERT_TRUE(got.outcome.has_value());
    EXPECT_EQ(jobs::reasonName(*got.outcome), c.reason);
    const auto kept = s.registry.progress("j");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].phase, jobs::JobPhase::kDone);
    EXPECT_EQ(jobs::reasonName(kept[0].outcome), c.reason);
    // The repair is under way by the time the page hears of the failure.
    EXPECT_EQ(s.repairStarter.state().phase == tools::RepairPhase::kIdle, c.repairs.empty());
    for (int i = 0; i < 5000 && s.repairsRun().size() < c.repairs.size(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(s.repairsRun(), c.repairs);
    EXPECT_EQ(s.leftFiles(), std::vector<std::string>{});
  }
}

// The job's answer, its kept reason and the repairs it started, once those have had their time.
struct Ended {
  jobs::JobResult result;
  std::string reason;
  std::vector<std::string> repairs;
};
Ended runToEnd(Services& s, const jobs::JobRequest& r) {
  Ended ended{jobs::runJob(r, s.services), "", {}};
  if (ended.result.outcome) ended.reason = std::string(jobs::reasonName(*ended.result.outcome));
  // A repair is under way before the job answers; its run is counted at once.
  if (s.repairStarter.state().phase != tools::RepairPhase::kIdle)
    for (int i = 0; i < 5000 && s.repairsRun().empty(); ++i) std::this_thread::sleep_for(1ms);
  ended.repairs = s.repairsRun();
  return ended;
}

// A job that finds no yt-dlp and cannot fetch one says why in the log, with its id, and its
// reason is the network's where the fetch never reached the release host.
TEST(Job, AToolFetchThatFailsIsLoggedWithItsCause) {
  // A name with a label longer than DNS allows: the resolver refuses it here, asking no server.
  const std::string unresolvable = std::string(64, 'a') + ".invalid";
  testing_support::ReleaseHost host;  // has no release at all
  struct Case {
    const char* name;
    tools::ReleaseSource source;
    std::string reason;
    std::string cause;  // what the log line and the error hold of why
  } cases[] = {
      {"no name resolution",
       {"http://" + unresolvable + "/yt-dlp/yt-dlp/releases/latest/download/yt-dlp_linux",
        "http://" + unresolvable + "/yt-dlp/yt-dlp/releases/latest/download/SHA2-256SUMS", {}},
       "network", "Could not resolve host: " + unresolvable},
      {"no connection", testing_support::kOfflineYtDlp, "network", "Failed to connect to 127.0.0.1 port 1"},
      {"no such release", host.source(), "other", "download HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Services s;
    s.ytdlp = [&c](const std::string& dir, port::StopToken stop) {
      return tools::ensureYtDlpIn(dir, c.source, "/nonexistent/yt-dlp", stop);
    };
    testing_support::ScopedEnv path("PATH", s.toolDir.path().c_str());  // no yt-dlp on it
    testing_support::LogCapture log;
    const Ended got = runToEnd(s, request("t", "fake:mp3=5000|none", "http://127.0.0.1:1/"));
    EXPECT_EQ(got.result.status.code(), Code::kUnavailable);
    EXPECT_THAT(got.result.status.message(), testing::StartsWith("yt-dlp not available: "));
    EXPECT_THAT(got.result.status.message(), testing::HasSubstr(c.cause));
    EXPECT_EQ(got.reason, c.reason);
    EXPECT_THAT(log.messages(), testing::HasSubstr("[t] " + got.result.status.message() + "\n"));
    EXPECT_EQ(got.repairs, std::vector<std::string>{});
  }
}

// On a machine without ffmpeg strategy 1 fails by design: what the runs say decides, and
// ffmpeg's absence only where strategy 2 says it needs it.
TEST(Job, WithoutFFmpegTheRunsSayWhy) {
  struct Case {
    const char* name;
    std::string video, reason;
    std::vector<std::string> repairs;
  } cases[] = {
      {"outdated: a repair", "fake:says=noffmpeg,exit=1|says=outdated,exit=1", "outdated", {"yt-dlp"}},
      {"no network", "fake:says=network,exit=1|says=network,exit=1", "network", {}},
      {"formats to merge", "fake:says=noffmpeg,exit=1|says=merge,exit=1", "no-ffmpeg", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Services s(false);
    testing_support::ScopedEnv path("PATH", s.tmp.path().c_str());  // no ffmpeg on it
    ASSERT_EQ(tools::findMediaTools(s.toolDir.path()).ffmpeg, "");
    testing_support::LogCapture log;
    const Ended got = runToEnd(s, request("f", c.video, "http://127.0.0.1:1/"));
    EXPECT_EQ(got.reason, c.reason) << log.messages();
    EXPECT_EQ(got.repairs, c.repairs);
  }
}

// What the search checked is what runs: a yt-dlp planted after the check earlier on PATH, in a
// folder that anyone can write, is never run; the checked one is not run either where it or its
// folder changed since, and the job says why.
TEST(Job, WhatTheSearchCheckedIsWhatRuns) {
  testing_support::UploadReceiver rx;
  TempDir open, sticky, good, marks;
  ASSERT_EQ(::chmod(open.path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(sticky.path().c_str(), 01777), 0);
  const std::string fake = testing_support::readFile(fixturesDir() + "/fake-yt-dlp");
  const std::string tool = good.file("yt-dlp"), ran = marks.file("ran");
  const std::string planted = "#!/bin/sh\n: > '" + ran + "'\n";
  const std::string notRun = "Download failed: yt-dlp at " + tool + " not run: ";
  struct Case {
    const char* name;
    std::function<void()> afterCheck;
    Code code;
    std::string error;
  } cases[] = {
      {"planted in a folder anyone can write", [&] { testing_support::writeFile(open.file("yt-dlp"), planted, 0755); },
       Code::kOk, ""},
      {"planted in a sticky one, like /tmp",
       [&] { testing_support::writeFile(sticky.file("yt-dlp"), planted, 0755); }, Code::kOk, ""},
      {"its folder made writable by others", [&] { ::chmod(good.path().c_str(), 0777); }, Code::kUnknown,
       notRun + good.path() + " is writable by group or others"},
      {"it is gone, one planted before it", [&] {
         ::unlink(tool.c_str());
         testing_support::writeFile(open.file("yt-dlp"), planted, 0755);
       }, Code::kUnknown, notRun + "stat " + tool + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(open.file("yt-dlp").c_str());
    ::unlink(sticky.file("yt-dlp").c_str());
    ::unlink(ran.c_str());
    ASSERT_EQ(::chmod(good.path().c_str(), 0700), 0);
    testing_support::writeFile(tool, fake, 0755);
    Services s;
    testing_support::ScopedEnv path("PATH", (open.path() + ":" + sticky.path() + ":" + good.path()).c_str());
    s.ytdlp = [&c](const std::string& dir, port::StopToken stop) {
      auto got = tools::ensureYtDlpIn(dir, testing_support::kOfflineYtDlp, "/nonexistent/yt-dlp", stop);
      c.afterCheck();
      return got;
    };
    testing_support::LogCapture log;
    const Ended got = runToEnd(s, request("p", "fake:mp3=5000|none", rx.url("/up")));
    EXPECT_EQ(got.result.status.code(), c.code);
    EXPECT_EQ(got.result.status.message(), c.error);
    EXPECT_FALSE(std::filesystem::exists(ran)) << "the planted yt-dlp ran";
  }
  ::chmod(good.path().c_str(), 0700);
}

// An ffmpeg and ffprobe planted in a PATH folder that anyone can write are neither on the PATH
// that yt-dlp gets nor the ones it is told to use; checked ones are, by --ffmpeg-location.
TEST(Job, MediaToolsOnlyFromCheckedFolders) {
  testing_support::UploadReceiver rx;
  TempDir open, good, args;
  ASSERT_EQ(::chmod(open.path().c_str(), 0777), 0);
  for (const char* name : {"ffmpeg", "ffprobe"}) {
    testing_support::writeFile(open.file(name), "#!/bin/sh\n", 0755);
    testing_support::writeFile(good.file(name), "#!/bin/sh\n", 0755);
  }
  testing_support::ScopedEnv argsDir("FAKE_ARGS_DIR", args.path().c_str());
  struct Case {
    const char* name;
    std::string path, runPath, location;  // "%t" the tool directory
    std::string first;  // strategy 1's options: the helper's pipeline where it has an ffmpeg
  } cases[] = {
      {"a checked folder after the planted one", open.path() + ":" + good.path() + ":/usr/bin",
       "%t:" + good.path() + ":/usr/bin", "[--ffmpeg-location][" + good.path() + "]",
       "[-f][ba/b][--no-playlist][--ignore-config]"},
      {"only the planted ones", open.path() + ":/nonexistent", "%t", "",
       "[-x][--audio-format][mp3][--audio-quality][5][--no-playlist][--ignore-config]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Services s(false);
    testing_support::ScopedEnv path("PATH", c.path.c_str());
    testing_support::LogCapture log;
    const Ended got = runToEnd(s, request("m", "fake:env,exit=1|webm=1200", rx.url("/up")));
    EXPECT_TRUE(got.result.status.ok()) << got.result.status.message();
    std::string want = c.runPath;
    want.replace(want.find("%t"), 2, s.toolDir.path());
    EXPECT_EQ(testing_support::readFile(args.file("path")), want);
    // Each strategy's options, up to the progress ones.
    auto options = [&](const char* run) {
      const std::string text = testing_support::readFile(args.file(run));
      return text.substr(0, text.find("[--newline]"));
    };
    EXPECT_EQ(options("run1"), c.first + c.location);
    EXPECT_EQ(options("run2"), "[-f][bestaudio][--no-playlist][--ignore-config]" + c.location);
  }
}

// Debian's yt-dlp takes ffmpeg and ffprobe from the folder it is told, never from PATH.
TEST(Job, RealYtDlpRunsTheCheckedFFmpeg) {
  if (!sys::isExecutable("/usr/bin/yt-dlp")) GTEST_SKIP() << "no yt-dlp package here";
  testing_support::TestServer site([](const testing_support::SeenRequest&, int fd, testing_support::TestServer&) {
    testing_support::TestServer::send(
        fd, testing_support::TestServer::reply(200, std::string(4000, 'a'), {"Content-Type: audio/mp4"}));
    return true;
  });
  TempDir tmp, toolDir, open, good, marks;
  ASSERT_EQ(::chmod(open.path().c_str(), 0777), 0);
  for (const char* name : {"ffmpeg", "ffprobe"}) {
    for (TempDir* folder : {&open, &good})
      testing_support::writeFile(folder->file(name), "#!/bin/sh\n: > '" + marks.file(folder == &open ? "planted" : "checked") + "'\n", 0755);
  }
  const jobs::JobFiles files(tmp.path());
  testing_support::ScopedEnv path("PATH", (open.path() + ":" + good.path() + ":/usr/bin:/bin").c_str());
  testing_support::LogCapture log;
  (void)jobs::downloadAudio("/usr/bin/yt-dlp", site.url("/a.m4a"), files.paths("real"), tools::toolEnvironment(toolDir.path()));
  EXPECT_TRUE(std::filesystem::exists(marks.file("checked"))) << log.messages();
  EXPECT_FALSE(std::filesystem::exists(marks.file("planted")));
}

// yt-dlp's word that it finds no JavaScript runtime fetches deno only where the deno it would
// find does not run.
TEST(Job, NoJavaScriptRuntimeRepairedOnlyWhereDenoFails) {
  struct Case {
    const char* name;
    const char* deno;  // the tool directory's deno; nullptr for none
    std::vector<std::string> repairs;
    std::string line;
  } cases[] = {
      {"a deno that runs", "#!/bin/sh\necho deno 2.6.3\n", {},
       "[d] yt-dlp finds no JavaScript runtime (\"No supported JavaScript runtime could be found\"): no repair: deno "
       "answers --version\n"},
      {"a deno that fails", "#!/bin/sh\nexit 1\n", {"deno"},
       "[d] yt-dlp finds no JavaScript runtime (\"No supported JavaScript runtime could be found\"): repair started\n"},
      {"no deno", nullptr, {"deno"},
       "[d] yt-dlp finds no JavaScript runtime (\"No supported JavaScript runtime could be found\"): repair started\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Services s;
    testing_support::ScopedEnv path("PATH", "/usr/bin:/bin");
    if (sys::lookPath("deno").ok()) GTEST_SKIP() << "a deno is installed on PATH here";
    if (c.deno) testing_support::writeFile(s.toolDir.file("deno"), c.deno, 0755);
    testing_support::LogCapture log;
    const Ended got = runToEnd(s, request("d", "fake:says=nojs,exit=1|says=nojs,says=outdated,exit=1", "http://127.0.0.1:1/"));
    EXPECT_EQ(got.reason, "no-js-runtime");
    EXPECT_EQ(got.repairs, c.repairs);
    EXPECT_THAT(log.messages(), testing::HasSubstr(c.line));
  }
}

// Debian's yt-dlp, given addresses and pages whose text reads as a sign: no repair, and no
// outdated.
TEST(Job, RealYtDlpReadsNoSignFromTheURLOrThePage) {
  if (!sys::isExecutable("/usr/bin/yt-dlp")) GTEST_SKIP() << "no yt-dlp package here";
  testing_support::TestServer site([](const testing_support::SeenRequest& req, int fd, testing_support::TestServer&) {
    const std::string page = req.target == "/video" ? "<html><body><video src=\"/media.mp4\"></video></body></html>"
                                                    : "<html><head><title>Unable to extract</title></head></html>";
    if (req.target == "/r500")
      testing_support::TestServer::send(fd, "HTTP/1.1 500 Unable to extract\r\nContent-Length: 0\r\n\r\n");
    else if (req.target == "/media.mp4")
      testing_support::TestServer::send(fd, testing_support::TestServer::reply(500, ""));
    else
      testing_support::TestServer::send(
          fd, testing_support::TestServer::reply(200, page, {"Content-Type: text/html"}));
    return true;
  });
  struct Case {
    const char* name;
    std::string video, reason;
  } cases[] = {
      {"the URL is a sign's text", "HTTP Error 403: Forbidden", "other"},
      {"the page's address reads as one", site.url("/Unable%20to%20extract"), "no-audio"},
      {"a video id drawn from the URL", site.url("/watch?v=nsig%20extraction%20failed"), "no-audio"},
      {"the page's reason phrase is one", site.url("/r500"), "network"},
      {"a page of no extractor of its own, its media answering 500", site.url("/video"), "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Services s;
    s.ytdlp = [](const std::string&, port::StopToken) { return base::Result<std::string>("/usr/bin/yt-dlp"); };
    testing_support::LogCapture log;
    const Ended got = runToEnd(s, request("r", c.video, "http://127.0.0.1:1/"));
    EXPECT_FALSE(got.result.status.ok());
    EXPECT_EQ(got.reason, c.reason) << got.result.status.message();
    EXPECT_EQ(got.repairs, std::vector<std::string>{});
    EXPECT_THAT(log.messages(), testing::Not(testing::HasSubstr("looks outdated")));
  }
}

// Past the jobs under way, or the waiting ones, a job is not taken: nothing is registered.
TEST(Job, NotTakenPastTheLimits) {
  struct Case {
    const char* name;
    size_t waiting, jobs;
    std::string error, log;  // the line tells the limit in force
  } cases[] = {
      {"too many under way", 4, 1, "Too many jobs under way", "[n] Refused: 1 jobs are under way already\n"},
      {"too many waiting", 0, 8, "Too many jobs waiting", "[n] Refused: 0 jobs are waiting already\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Services s;
    jobs::DownloadTurns turns(1, c.waiting, c.jobs);
    jobs::JobServices limited{s.files, s.registry, turns, s.repairStarter, s.services.tools};
    jobs::DownloadTicket held(turns);  // under way, and waiting unless the limit is none
    testing_support::LogCapture log;
    const jobs::JobResult got = jobs::runJob(request("n", "fake:mp3=5000|none", "http://127.0.0.1:1/"), limited);
    EXPECT_EQ(got.status.code(), Code::kResourceExhausted);
    EXPECT_EQ(got.status.message(), c.error);
    EXPECT_EQ(log.messages(), c.log);
    EXPECT_FALSE(got.outcome.has_value());
    EXPECT_TRUE(s.registry.progress("n").empty());
  }
}

// A cancel ends the job within kCancelWithin whatever it waits for: the tool, another job with
// the same files, a turn among the downloads, yt-dlp downloading or converting, an upload that
// its server does not take. It fails as that step, its files and its yt-dlp gone.
TEST(Job, ACancelEndsItAtOnceInEveryPhase) {
  // An upload server that never takes the connection: the system holds the request.
  const testing_support::LoopbackListener stalled = testing_support::listenLoopback(0, 4, "a stalled upload");
  ASSERT_GE(stalled.fd, 0);
  base::ScopeGuard closeStalled([&] { ::close(stalled.fd); });
  const std::string stalledURL = "http://127.0.0.1:" + std::to_string(stalled.port) + "/up";
  using Seen = std::function<bool(const jobs::JobProgress&)>;
  auto phase = [](jobs::JobPhase p) { return Seen([p](const jobs::JobProgress& j) { return j.phase == p; }); };
  struct Case {
    const char* name;
    std::string video;
    // What the test holds meanwhile, from before the job begins until it has ended.
    std::function<std::shared_ptr<void>(Services&)> hold;
    Seen seen;  // the job is in the phase once it shows this
    std::string error;
  } cases[] = {
      // As a tool's install does: the tool directory's lock, which another process holds.
      {"checking: another process installs a tool", "fake:mp3=5000|none",
       [](Services& s) -> std::shared_ptr<void> {
         s.ytdlp = [](const std::string& dir, port::StopToken stop) -> base::Result<std::string> {
           tools::ProvisioningLock lock(dir, tools::kProvisioningWait, stop);
           if (!lock.status().ok()) return lock.status();
           return fixturesDir() + "/fake-yt-dlp";
         };
         auto held = sys::lockDirectory(s.toolDir.path(), 0ms);
         EXPECT_TRUE(held.ok()) << held.status().message();
         return held.ok() ? std::make_shared<base::UniqueFd>(std::move(held).value()) : nullptr;
       },
       // Long enough to be in the lock's wait, past its first, short pauses.
       [](const jobs::JobProgress& j) { return j.phase == jobs::JobPhase::kChecking && j.elapsed >= 300ms; },
       "Download failed: cancelled"},
      {"waiting for the same files", "fake:mp3=5000|none",
       [](Services& s) {
         auto lock = std::make_shared<jobs::JobLock>(s.files.locks(), s.files.paths("c").base);
         EXPECT_TRUE(lock->held());
         return lock;
       },
       phase(jobs::JobPhase::kWaiting), "Download failed: cancelled"},
      {"waiting for a turn", "fake:mp3=5000|none",
       [](Services& s) {
         auto turn = std::make_shared<jobs::DownloadTicket>(s.turns);
         EXPECT_TRUE(turn->wait());
         return turn;
       },
       phase(jobs::JobPhase::kWaiting), "Download failed: cancelled"},
      {"downloading", "fake:webm=3000,at=30,sleep=30|none", nullptr,
       [](const jobs::JobProgress& j) { return j.phase == jobs::JobPhase::kDownloading && j.download.percent == 30; },
       "Download failed: cancelled"},
      {"converting", "fake:webm=3000,convert,sleep=30|none", nullptr, phase(jobs::JobPhase::kConverting),
       "Download failed: cancelled"},
      {"uploading", "fake:webm=100,mp3=5000|none", nullptr, phase(jobs::JobPhase::kUploading),
       "Upload failed: cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Services s;
    const std::shared_ptr<void> held = c.hold ? c.hold(s) : nullptr;
    testing_support::LogCapture log;
    auto running = std::async(std::launch::async, [&] { return jobs::runJob(request("c", c.video, stalledURL), s.services); });
    ASSERT_TRUE(s.waitFor("c", c.seen)) << log.messages();
    const auto cancelledAt = std::chrono::steady_clock::now();
    ASSERT_EQ(s.registry.cancel("c", "secret-token-1").cancelled, 1u);
    const bool ended = running.wait_for(kCancelWithin) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - cancelledAt;
    const jobs::JobResult got = running.get();
    std::printf("[ cancel   ] %s: ended %.1f ms after the cancel\n", c.name,
                std::chrono::duration<double, std::milli>(took).count());
    EXPECT_TRUE(ended) << "ended only after " << std::chrono::duration<double, std::milli>(took).count() << " ms";
    EXPECT_EQ(got.status.code(), Code::kCancelled);
    EXPECT_EQ(got.status.message(), c.error);
    ASSERT_TRUE(got.outcome.has_value());
    EXPECT_EQ(jobs::reasonName(*got.outcome), "cancelled");
    EXPECT_EQ(s.leftFiles(), std::vector<std::string>{});
    EXPECT_THAT(log.messages(), testing::HasSubstr("[c] " + c.error + "\n"));
  }
}

// One job that trickles holds its turn and its files; many jobs with its id sent meanwhile
// wait behind it only a few at a time, and take no place of the page's job with another id,
// which gets the free turn and succeeds.
TEST(Job, ASameIDFloodTakesNoPlaceOfAnotherJob) {
  testing_support::UploadReceiver rx;
  struct Case {
    const char* name;
    size_t waiting, jobs;  // the turns' limits; two downloads at once
    size_t flood;          // jobs with the trickling job's id
    std::vector<std::string> refused;  // the flood's refusals, in order
  } cases[] = {
      {"as many as the waiting places", 6, 16, 7, {"Too many jobs waiting", "Too many jobs waiting", "Too many jobs waiting"}},
      {"as many as the places under way", 16, 3, 5, {"Too many jobs waiting"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Services s;
    jobs::DownloadTurns turns(2, c.waiting, c.jobs);
    jobs::JobServices limited{s.files, s.registry, turns, s.repairStarter, s.services.tools};
    testing_support::LogCapture log;
    auto run = [&](const std::string& id, const std::string& video) {
      return std::async(std::launch::async, [&, id, video] { return jobs::runJob(request(id, video, rx.url("/up")), limited); });
    };
    std::vector<std::future<jobs::JobResult>> xs;
    xs.push_back(run("x", "fake:webm=3000,at=30,sleep=30|none"));
    ASSERT_TRUE(s.waitFor("x", [](const jobs::JobProgress& j) { return j.download.percent == 30; })) << log.messages();
    // Each of the flood is taken into line (registered) or refused before the next is sent.
    for (size_t i = 0; i < c.flood; ++i) {
      const size_t before = s.registry.progress("x").size();
      xs.push_back(run("x", "fake:mp3=5000|none"));
      for (int t = 0; t < 10000 && s.registry.progress("x").size() == before &&
                      xs.back().wait_for(0ms) != std::future_status::ready;
           ++t)
        std::this_thread::sleep_for(1ms);
    }
    const jobs::JobResult page = jobs::runJob(request("page", "fake:mp3=5000|none", rx.url("/up")), limited);
    EXPECT_TRUE(page.status.ok()) << page.status.message();
    s.registry.cancel("x", "secret-token-1");
    std::vector<std::string> refused;
    for (auto& x : xs) {
      ASSERT_EQ(x.wait_for(30s), std::future_status::ready);
      const jobs::JobResult got = x.get();
      if (got.status.code() == Code::kResourceExhausted) refused.push_back(got.status.message());
      else EXPECT_EQ(got.status.message(), "Download failed: cancelled");
    }
    EXPECT_EQ(refused, c.refused);
    EXPECT_THAT(log.messages(), testing::HasSubstr("[x] Refused: 4 jobs are waiting for the same files already\n"));
  }
}

// A job that makes no progress for 10 minutes, as the page is promised, by the registry's
// clock, ends as stalled in its download and in its upload; one that waits for a turn or for
// its files is never stalled.
TEST(Job, EndsWhenItMakesNoProgress) {
  // An upload server that never takes the connection: the system holds the request unread.
  const testing_support::LoopbackListener silent = testing_support::listenLoopback(0, 4, "a silent upload server");
  ASSERT_GE(silent.fd, 0);
  base::ScopeGuard closeSilent([&] { ::close(silent.fd); });
  const std::string silentURL = "http://127.0.0.1:" + std::to_string(silent.port) + "/up";
  using Seen = std::function<bool(const jobs::JobProgress&)>;
  auto phase = [](jobs::JobPhase p) { return Seen([p](const jobs::JobProgress& j) { return j.phase == p; }); };
  struct Case {
    const char* name;
    std::string video;
    std::function<std::shared_ptr<void>(Services&)> hold;  // held while the job runs
    Seen seen;
    std::string error, reason;  // "" for none stalled: cancelled by the test
  } cases[] = {
      {"downloading", "fake:webm=3000,at=30,sleep=30|none", nullptr,
       [](const jobs::JobProgress& j) { return j.phase == jobs::JobPhase::kDownloading && j.download.percent == 30; },
       "Download failed: stalled", "stalled"},
      {"downloading, no record yet", "fake:sleep=30|none", nullptr, phase(jobs::JobPhase::kDownloading),
       "Download failed: stalled", "stalled"},
      {"converting", "fake:webm=3000,convert,sleep=30|none", nullptr, phase(jobs::JobPhase::kConverting),
       "Download failed: stalled", "stalled"},
      {"uploading, all sent and no answer", "fake:webm=100,mp3=5000|none", nullptr,
       [](const jobs::JobProgress& j) {
         return j.phase == jobs::JobPhase::kUploading && j.uploadTotal > 0 && j.uploaded == j.uploadTotal;
       },
       "Upload failed: stalled", "stalled"},
      {"waiting for the same files", "fake:mp3=5000|none",
       [](Services& s) {
         auto lock = std::make_shared<jobs::JobLock>(s.files.locks(), s.files.paths("s").base);
         EXPECT_TRUE(lock->held());
         return lock;
       },
       phase(jobs::JobPhase::kWaiting), "", ""},
      {"waiting for a turn", "fake:mp3=5000|none",
       [](Services& s) {
         auto turn = std::make_shared<jobs::DownloadTicket>(s.turns);
         EXPECT_TRUE(turn->wait());
         return turn;
       },
       phase(jobs::JobPhase::kWaiting), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Services s;
    testing_support::ManualClock clock;
    jobs::JobRegistry registry(clock.clock());
    jobs::JobServices services{s.files, registry, s.turns, s.repairStarter, s.services.tools};
    const std::shared_ptr<void> held = c.hold ? c.hold(s) : nullptr;
    testing_support::LogCapture log;
    auto running = std::async(std::launch::async, [&] { return jobs::runJob(request("s", c.video, silentURL), services); });
    bool seen = false;
    for (int i = 0; i < 10000 && !seen; ++i) {
      const auto jobs = registry.progress("s");
      seen = jobs.size() == 1 && c.seen(jobs[0]);
      if (!seen) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(seen) << log.messages();
    clock.advance(10min - 1s);
    EXPECT_EQ(registry.endStalled(), 0u);
    clock.advance(2s);
    EXPECT_EQ(registry.endStalled(), c.error.empty() ? 0u : 1u);
    if (c.error.empty()) registry.cancel("s", "secret-token-1");
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
    const jobs::JobResult got = running.get();
    const std::string error = c.error.empty() ? "Download failed: cancelled" : c.error;
    EXPECT_EQ(got.status.code(), c.error.empty() ? Code::kCancelled : Code::kDeadlineExceeded);
    EXPECT_EQ(got.status.message(), error);
    ASSERT_TRUE(got.outcome.has_value());
    EXPECT_EQ(jobs::reasonName(*got.outcome), c.reason.empty() ? "cancelled" : c.reason);
    const auto kept = registry.progress("s");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(jobs::reasonName(kept[0].outcome), c.reason.empty() ? "cancelled" : c.reason);
    EXPECT_EQ(s.leftFiles(), std::vector<std::string>{});
    EXPECT_THAT(log.messages(), testing::HasSubstr("[s] " + error + "\n"));
  }
}

// The job's files growing are progress though yt-dlp tells nothing: a download that writes
// without its records is not stalled until its files stop growing for 10 minutes.
TEST(Job, FilesThatGrowAreProgress) {
  Services s;
  testing_support::ManualClock clock;
  jobs::JobRegistry registry(clock.clock());
  jobs::JobServices services{s.files, registry, s.turns, s.repairStarter, s.services.tools};
  testing_support::LogCapture log;
  auto running = std::async(std::launch::async, [&] {
    return jobs::runJob(request("g", "fake:webm=3000,at=30,sleep=30|none", "http://127.0.0.1:1/"), services);
  });
  bool seen = false;
  for (int i = 0; i < 10000 && !seen; ++i) {
    const auto jobs = registry.progress("g");
    seen = jobs.size() == 1 && jobs[0].download.percent == 30;
    if (!seen) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(seen) << log.messages();
  EXPECT_EQ(registry.endStalled(), 0u);  // its files measured
  // The download's own file (not the MP3 an encoder writes beside it) grows.
  std::vector<std::string> files;
  for (const std::string& name : s.leftFiles())
    if (!name.ends_with("~.mp3")) files.push_back(name);
  ASSERT_EQ(files.size(), 1u);
  std::ofstream(s.tmp.file(files[0]), std::ios::binary | std::ios::app) << std::string(1000, 'g');
  clock.advance(10min + 1s);
  EXPECT_EQ(registry.endStalled(), 0u) << "stalled while its files grew";
  clock.advance(10min + 1s);
  EXPECT_EQ(registry.endStalled(), 1u);
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(running.get().status.message(), "Download failed: stalled");
}

}  // namespace
