#include "sys/exec.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "helpers.hpp"
#include "port/stop.hpp"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::writeFile;

const char* kScript = "#!/bin/sh\necho hi\n";

TEST(LookPath, SearchesPathInOrder) {
  TempDir dir;
  ::mkdir(dir.file("a").c_str(), 0755);
  ::mkdir(dir.file("b").c_str(), 0755);
  ::mkdir(dir.file("b/tool").c_str(), 0755);  // a directory never counts
  ::mkdir(dir.file("c").c_str(), 0755);
  writeFile(dir.file("a/tool"), kScript, 0644);  // not executable
  writeFile(dir.file("c/tool"), kScript, 0755);
  writeFile(dir.file("tool"), kScript, 0755);
  testing_support::ScopedCwd cwd(dir.path());
  const std::string notFound = "exec: \"tool\": executable file not found in $PATH";
  const std::string relative = "exec: \"tool\": cannot run executable found relative to current directory";
  struct Case {
    const char* name;
    std::string path;
    std::string want;
    bool ok;
  } cases[] = {
      {"first executable wins", dir.file("a") + ":" + dir.file("b") + ":" + dir.file("c"), dir.file("c/tool"), true},
      {"empty element is the current directory", std::string(":") + dir.file("c"), relative, false},
      {"trailing empty element", dir.file("a") + ":", relative, false},
      {"dot", ".", relative, false},
      {"relative directory", "c", relative, false},
      {"absolute found before relative", dir.file("c") + ":.", dir.file("c/tool"), true},
      {"empty PATH", "", notFound, false},
      {"nothing executable", dir.file("a") + ":" + dir.file("b"), notFound, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv path("PATH", c.path.c_str());
    auto found = sys::lookPath("tool");
    ASSERT_EQ(found.ok(), c.ok);
    EXPECT_EQ(c.ok ? found.value() : found.status().message(), c.want);
  }
  ScopedEnv unset("PATH", nullptr);
  EXPECT_EQ(sys::lookPath("tool").status().message(), notFound);
}

TEST(RunCombined, OutcomesAndErrorTexts) {
  TempDir dir;
  writeFile(dir.file("both"),
            "#!/bin/sh\necho out1\necho err1 >&2\necho out2\nread x && echo \"stdin: $x\"\nexit 0\n", 0755);
  ScopedEnv path("PATH", "/usr/bin:/bin");
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string output;
    std::string error;
  } cases[] = {
      {"success, both streams in order, stdin empty", {dir.file("both")}, "out1\nerr1\nout2\n", ""},
      {"exit status", {"sh", "-c", "echo bye; exit 3"}, "bye\n", "exit status 3"},
      {"killed", {"sh", "-c", "kill -KILL $$"}, "", "signal: killed"},
      {"terminated", {"sh", "-c", "kill -TERM $$"}, "", "signal: terminated"},
      {"not on PATH", {"no-such-tool-here"}, "", "exec: \"no-such-tool-here\": executable file not found in $PATH"},
      {"arguments exactly as given", {"printf", "[%s]", "--", "-x", "a b", ""}, "[--][-x][a b][]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys::RunResult r = sys::runCombined(c.argv);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.status.message(), c.error);
  }
}

TEST(RunCombined, ExecFailuresAreTheSpawnsError) {
#ifdef QUILMO_UNDER_EMULATOR
  GTEST_SKIP() << "qemu-user runs a spawned child's exec after the spawn has returned, so a failed exec "
                  "shows as the child's exit status 127";
#endif
  TempDir dir;
  writeFile(dir.file("noexec"), kScript, 0644);
  writeFile(dir.file("garbage"), "\x7f" "ELFnot really", 0755);
  struct Case {
    const char* name;
    std::string path, error;
  } cases[] = {
      {"missing path", dir.file("missing"), "fork/exec " + dir.file("missing") + ": no such file or directory"},
      {"not executable", dir.file("noexec"), "fork/exec " + dir.file("noexec") + ": permission denied"},
      {"not a program", dir.file("garbage"), "fork/exec " + dir.file("garbage") + ": exec format error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys::RunResult r = sys::runCombined({c.path});
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.status.message(), c.error);
  }
}



// Changes reach the child only: a variable replaced, one added, the rest inherited.
TEST(RunCombined, EnvironmentChanges) {
  ScopedEnv path("PATH", "/usr/bin:/bin");
  ScopedEnv kept("QUILMO_KEPT", "kept");
  ScopedEnv replaced("QUILMO_REPLACED", "old");
  sys::RunResult r = sys::runCombined({"sh", "-c", "printf '%s|%s|%s' \"$QUILMO_KEPT\" \"$QUILMO_REPLACED\" \"$QUILMO_ADDED\""},
                                      {"QUILMO_REPLACED=new", "QUILMO_ADDED=a=b"});
  EXPECT_EQ(r.status.message(), "");
  EXPECT_EQ(r.output, "kept|new|a=b");
  EXPECT_STREQ(std::getenv("QUILMO_REPLACED"), "old");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUILMO_NO_ADDRESS_LIMIT 1  // the sanitizers' allocators abort rather than throw
#elif defined(QUILMO_UNDER_EMULATOR)
#define QUILMO_NO_ADDRESS_LIMIT 1  // qemu-user's own mappings count against the limit
#elif !defined(__linux__)
#define QUILMO_NO_ADDRESS_LIMIT 1  // the limit is measured through /proc
#endif

// Output far beyond what the process may hold is kept as its head and its tail; the run
// succeeds and the child is reaped.
TEST(RunCombined, OutputBeyondMemoryKeepsItsHeadAndTailAndReapsTheChild) {
#ifdef QUILMO_NO_ADDRESS_LIMIT
  GTEST_SKIP() << "address-space limits need Linux's /proc and do not mix with the sanitizers or an emulator";
#else
  TempDir dir;
  const std::string kept = dir.file("kept");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A limit a little above what the process uses: the output cannot be held whole.
    long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm || std::fscanf(statm, "%ld", &pages) != 1) ::_exit(3);
    std::fclose(statm);
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (192u << 20);
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    int code = 0;
    try {
      sys::RunResult r = sys::runCombined({"head", "-c", "1G", "/dev/zero"});
      if (!r.status.ok()) code = 1;
      FILE* out = std::fopen(kept.c_str(), "w");
      if (!out || std::fwrite(r.output.data(), 1, r.output.size(), out) != r.output.size() || std::fclose(out) != 0)
        code = 3;
    } catch (...) {
      code = 4;
    }
    int status = 0;
    if (::waitpid(-1, &status, WNOHANG) != -1 || errno != ECHILD) code = 2;  // a child left unreaped
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the run failed, 2: child unreaped, 3: set-up, 4: exception";
  // One line without an end: no line's end to cut at.
  const std::string zeros(64 * 1024, '\0');
  const std::string got = testing_support::readFile(kept);
  EXPECT_EQ(got.size(), 131119u);
  EXPECT_TRUE(got == zeros + "\n[... 1073610752 bytes of output left out ...]\n" + zeros);
#endif
}

// Lines of 12 bytes ("line 000000\n"), numbered from `first` up to `end`.
std::string numberedLines(int first, int end) {
  std::string out;
  for (int i = first; i < end; ++i) out += fmt::format("line {:06d}\n", i);
  return out;
}

// Output beyond the bound keeps whole lines at both ends and one line counting what went.
TEST(RunCombined, OutputBeyondTheBoundKeepsWholeLinesAtBothEnds) {
  ScopedEnv path("PATH", "/usr/bin:/bin");
  const auto lines = [](int n) { return fmt::format("awk 'BEGIN {{ for (i = 0; i < {}; i++) printf \"line %06d\\n\", i }}'", n); };
  struct Case {
    const char* name;
    std::string script;
    size_t written;
    std::string want;
  } cases[] = {
      // 10922 lines of 12 bytes: 131064 bytes, within the bound of 131072.
      {"within the bound, all of it", lines(10922), 131064, numberedLines(0, 10922)},
      {"within the bound to the byte", lines(10922) + "; printf 12345678", 131072, numberedLines(0, 10922) + "12345678"},
      {"a byte beyond it", lines(10922) + "; printf 123456789", 131073,
       // The head's 5461 whole lines (65532 bytes), the tail's from the first whole one on.
       numberedLines(0, 5461) + "[... 12 bytes of output left out ...]\n" + numberedLines(5462, 10922) + "123456789"},
      {"far beyond it", lines(20000) + " >&2", 240000,
       numberedLines(0, 5461) + "[... 108936 bytes of output left out ...]\n" + numberedLines(14539, 20000)},
      {"its status still told", lines(20000) + "; exit 3", 240000,
       numberedLines(0, 5461) + "[... 108936 bytes of output left out ...]\n" + numberedLines(14539, 20000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t seen = 0;
    sys::RunResult r = sys::runCombined({"sh", "-c", c.script}, {}, {}, [&](std::string_view piece) { seen += piece.size(); });
    EXPECT_EQ(r.status.message(), c.script.ends_with("exit 3") ? "exit status 3" : "");
    EXPECT_EQ(seen, c.written);  // the sink sees every byte
    EXPECT_EQ(r.output.size(), c.want.size());
    EXPECT_TRUE(r.output == c.want) << r.output.substr(0, 100) << " ... " << r.output.substr(r.output.size() - std::min<size_t>(r.output.size(), 100));
  }
}

}  // namespace

namespace {

// Whether `pid` still runs: a zombie that its new parent has yet to reap has ended. From /proc
// where the system has it, else from ps(1), which every POSIX system has.
bool running(pid_t pid) {
  char state = 0;
  if (testing_support::exists("/proc/self/stat")) {
    const std::string stat = testing_support::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    if (end != std::string::npos && end + 2 < stat.size()) state = stat[end + 2];
  } else {
    sys::RunResult ps = sys::runCombined({"ps", "-o", "stat=", "-p", std::to_string(pid)});
    const size_t at = ps.output.find_first_not_of(" ");
    if (ps.status.ok() && at != std::string::npos) state = ps.output[at];
  }
  return state != 0 && state != 'Z' && state != 'X';
}

}  // namespace

TEST(RunCombined, CancelEndsTheChildsWholeGroup) {
  // Each script starts a child of its own, prints its pid, marks that it runs, then waits.
  struct Case {
    const char* name;
    std::string script;
    bool cancelFirst;  // cancelled before the run starts
    std::string want;
  } cases[] = {
      {"a child and its own child end at the polite signal", "sleep 30 & echo $!; : > \"$0\"; wait", false,
       "signal: terminated"},
      {"one that ignores it ends at the forced one", "trap '' TERM; sleep 30 & echo $!; : > \"$0\"; wait", false,
       "signal: killed"},
      {"cancelled before it starts", "sleep 30 & echo $!; : > \"$0\"; wait", true, "signal: terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string mark = dir.file("running");
    port::StopSource cancel;
    if (c.cancelFirst) cancel.request_stop();
    auto run = std::async(std::launch::async, [&] { return sys::runCombined({"/bin/sh", "-c", c.script, mark}, {}, cancel.get_token()); });
    if (!c.cancelFirst) {
      for (int i = 0; i < 5000 && !testing_support::exists(mark); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_TRUE(testing_support::exists(mark));
      cancel.request_stop();
    }
    const auto start = std::chrono::steady_clock::now();
    sys::RunResult r = run.get();
    const auto took = std::chrono::steady_clock::now() - start;
#ifdef QUILMO_UNDER_EMULATOR
    // qemu-user's spawn returns before the child has run its program, and a signal that comes
    // meanwhile is lost with the emulated process: the forced signal ends it then.
    if (c.cancelFirst) EXPECT_THAT(r.status.message(), testing::AnyOf(c.want, "signal: killed"));
    else EXPECT_EQ(r.status.message(), c.want);
#else
    EXPECT_EQ(r.status.message(), c.want);
#endif
    EXPECT_LT(took, sys::kTerminateGrace + std::chrono::seconds(2));
    if (!c.cancelFirst) {
      const pid_t child = static_cast<pid_t>(std::atol(r.output.c_str()));
      ASSERT_GT(child, 0) << r.output;
      // The script's own child too; it closes its end of the pipe a moment before it has ended.
      for (int i = 0; i < 2000 && running(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_FALSE(running(child));
    }
  }
  // A run that is not cancelled is untouched by its cancellation object.
  port::StopSource unused;
  sys::RunResult r = sys::runCombined({"/bin/sh", "-c", "echo ok"}, {}, unused.get_token());
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(r.output, "ok\n");
}
