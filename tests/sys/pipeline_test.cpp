// Two children joined through the helper: what passes, what each says, how each ends.
#include "sys/pipeline.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include "helpers.hpp"
#include "port/stop.hpp"

namespace {

using testing_support::readFile;
using testing_support::TempDir;

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

// `script` with OUT standing for the file `path`.
std::string withFile(std::string script, const std::string& path) {
  const std::string quoted = "'" + path + "'";
  for (size_t at = script.find("OUT"); at != std::string::npos; at = script.find("OUT", at + quoted.size()))
    script.replace(at, 3, quoted);
  return script;
}

TEST(RunPipeline, WhatPassesAndHowEachEnds) {
  struct Case {
    const char* name;
    std::string producer, consumer;  // shell scripts; OUT is the consumer's file
    std::string producerStatus, consumerStatus, producerSaid, consumerSaid, consumerTold;
    int64_t passed;
    std::string received;  // what the consumer wrote to OUT
    bool tookAll;
  } cases[] = {
      {"both end well", "printf abc; echo message >&2", "cat > OUT; echo 'out_time_us=1'; echo done >&2", "<nil>",
       "<nil>", "message\n", "done\n", "out_time_us=1\n", 3, "abc", true},
      {"the producer fails after some bytes", "printf ab; echo 'ERROR: gone' >&2; exit 3", "cat > OUT",
       "exit status 3", "<nil>", "ERROR: gone\n", "", "", 2, "ab", true},
      {"the consumer ends early: the producer runs on into the kept file", "head -c 1048576 /dev/zero",
       "head -c 10 > OUT", "<nil>", "<nil>", "", "", "", 1048576, std::string(10, '\0'), false},
      {"the consumer dies", "head -c 1048576 /dev/zero", "head -c 10 > OUT; kill -KILL $$", "<nil>", "signal: killed",
       "", "", "", 1048576, std::string(10, '\0'), false},
      {"nothing passes", "echo 'skipping ..' >&2", "cat > OUT", "<nil>", "<nil>", "skipping ..\n", "", "", 0, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string told;
    const sys::PipelinePlan plan{sh(c.producer), {}, sh(withFile(c.consumer, dir.file("out"))), dir.file("kept"), {},
                                 nullptr, [&](std::string_view piece) { told.append(piece); }, nullptr};
    const sys::PipelineResult got = sys::runPipeline(plan);
    EXPECT_EQ(fmt::format("{}", got.producerStatus), c.producerStatus);
    EXPECT_EQ(fmt::format("{}", got.consumerStatus), c.consumerStatus);
    EXPECT_EQ(got.producerOutput, c.producerSaid);
    EXPECT_EQ(got.consumerOutput, c.consumerSaid);
    EXPECT_EQ(told, c.consumerTold);
    EXPECT_EQ(got.passed, c.passed);
    EXPECT_EQ(readFile(dir.file("kept")).size(), static_cast<size_t>(c.passed));
    EXPECT_EQ(readFile(dir.file("out")), c.received);
    EXPECT_EQ(got.consumerTookAll, c.tookAll);
    EXPECT_TRUE(got.keptStatus.ok());
  }
}

TEST(RunPipeline, AStartThatFailsIsItsStatus) {
  TempDir dir;
  const std::string missing = dir.file("missing");
  struct Case {
    const char* name;
    std::vector<std::string> producer, consumer;
    std::string producerStatus, consumerStatus;
  } cases[] = {
      {"no producer", {missing}, sh("cat > /dev/null"), "fork/exec " + missing + ": no such file or directory",
       "signal: killed"},
      {"no consumer", sh("echo x"), {missing}, "fork/exec " + missing + ": no such file or directory",
       "fork/exec " + missing + ": no such file or directory"},
  };
#ifndef QUILMO_UNDER_EMULATOR  // qemu-user runs a spawned child's exec after the spawn has returned:
                               // a failed exec shows as the child's exit status 127
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const sys::PipelineResult got = sys::runPipeline({c.producer, {}, c.consumer, dir.file("kept"), {}, nullptr, nullptr, nullptr});
    EXPECT_EQ(fmt::format("{}", got.producerStatus), c.producerStatus);
    EXPECT_EQ(fmt::format("{}", got.consumerStatus), c.consumerStatus);
    EXPECT_EQ(got.passed, 0);
  }
#endif
  // A kept file that cannot be made starts neither.
  const sys::PipelineResult got =
      sys::runPipeline({sh("echo x"), {}, sh("cat"), dir.file("no/such/dir/kept"), {}, nullptr, nullptr, nullptr});
  EXPECT_EQ(got.producerStatus.message(), "create the kept file: no such file or directory");
}

// A stop ends both process groups at the polite signal, the producer's children with it.
TEST(RunPipeline, AStopEndsBoth) {
  TempDir dir;
  port::StopSource source;
  bool stopped = false;
  const sys::PipelinePlan plan{sh("printf x; echo $$ > '" + dir.file("producer") + "'; sleep 30 & wait"),
                               {},
                               sh("echo $$ > '" + dir.file("consumer") + "'; exec cat > /dev/null"),
                               dir.file("kept"),
                               source.get_token(),
                               nullptr,
                               nullptr,
                               nullptr};
  // The first byte through, both run; the stop comes from another thread, as a cancel does.
  std::thread stopper([&] {
    for (int i = 0; i < 10000 && readFile(dir.file("kept")).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stopped = true;
    source.request_stop();
  });
  const sys::PipelineResult got = sys::runPipeline(plan);
  stopper.join();
  EXPECT_TRUE(stopped);
#ifdef QUILMO_UNDER_EMULATOR
  // A signal that comes while qemu-user starts a child is lost with it: the forced one ends it.
  EXPECT_THAT(got.producerStatus.message(), testing::AnyOf("signal: terminated", "signal: killed"));
  EXPECT_THAT(got.consumerStatus.message(), testing::AnyOf("signal: terminated", "signal: killed"));
#else
  EXPECT_EQ(got.producerStatus.message(), "signal: terminated");
  EXPECT_EQ(got.consumerStatus.message(), "signal: terminated");
#endif
  EXPECT_EQ(got.passed, 1);
  for (const char* name : {"producer", "consumer"}) {
    const pid_t pid = static_cast<pid_t>(std::atol(readFile(dir.file(name)).c_str()));
    ASSERT_GT(pid, 0) << name;
    EXPECT_NE(::kill(pid, 0), 0) << name << " still runs";
  }
}

}  // namespace
