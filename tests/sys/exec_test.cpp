#include "sys/exec.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::writeFile;

const char* kScript = "#!/bin/sh\necho hi\n";

struct CwdGuard {
  std::string old;
  explicit CwdGuard(const std::string& to) {
    char buf[4096];
    old = ::getcwd(buf, sizeof buf);
    EXPECT_EQ(::chdir(to.c_str()), 0);
  }
  ~CwdGuard() { (void)::chdir(old.c_str()); }
};

TEST(LookPath, SearchesPathInOrder) {
  TempDir dir;
  ::mkdir(dir.file("a").c_str(), 0755);
  ::mkdir(dir.file("b").c_str(), 0755);
  ::mkdir(dir.file("b/tool").c_str(), 0755);  // a directory never counts
  ::mkdir(dir.file("c").c_str(), 0755);
  writeFile(dir.file("a/tool"), kScript, 0644);  // not executable
  writeFile(dir.file("c/tool"), kScript, 0755);
  writeFile(dir.file("tool"), kScript, 0755);
  CwdGuard cwd(dir.path());
  const std::string notFound = "exec: \"tool\": executable file not found in $PATH";
  const std::string relative = "exec: \"tool\": cannot run executable found relative to current directory";
  struct Case {
    const char* name;
    std::string path;
    std::string want;
    bool ok;
  } cases[] = {
      {"first executable wins", dir.file("a") + ":" + dir.file("b") + ":" + dir.file("c"), dir.file("c/tool"), true},
      {"empty element is the current directory", ":" + dir.file("c"), relative, false},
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
    EXPECT_EQ(c.ok ? found.value() : found.error().message(), c.want);
  }
  ScopedEnv unset("PATH", nullptr);
  EXPECT_EQ(sys::lookPath("tool").error().message(), notFound);
}

TEST(RunCombined, OutcomesAndErrorTexts) {
  TempDir dir;
  writeFile(dir.file("noexec"), kScript, 0644);
  writeFile(dir.file("garbage"), "\x7f" "ELFnot really", 0755);
  writeFile(dir.file("both"),
            "#!/bin/sh\necho out1\necho err1 >&2\necho out2\nread x && echo \"stdin: $x\"\nexit 0\n", 0755);
  ScopedEnv path("PATH", "/usr/bin:/bin");
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string output;
    std::string error;
  } cases[] = {
      {"success, both streams in order, stdin empty", {dir.file("both")}, "out1\nerr1\nout2\n", "<nil>"},
      {"exit status", {"sh", "-c", "echo bye; exit 3"}, "bye\n", "exit status 3"},
      {"killed", {"sh", "-c", "kill -KILL $$"}, "", "signal: killed"},
      {"terminated", {"sh", "-c", "kill -TERM $$"}, "", "signal: terminated"},
      {"not on PATH", {"no-such-tool-here"}, "", "exec: \"no-such-tool-here\": executable file not found in $PATH"},
      {"missing path", {dir.file("missing")}, "", "fork/exec " + dir.file("missing") + ": no such file or directory"},
      {"not executable", {dir.file("noexec")}, "", "fork/exec " + dir.file("noexec") + ": permission denied"},
      {"not a program", {dir.file("garbage")}, "", "fork/exec " + dir.file("garbage") + ": exec format error"},
      {"arguments exactly as given", {"printf", "[%s]", "--", "-x", "a b", ""}, "[--][-x][a b][]", "<nil>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys::RunResult r = sys::runCombined(c.argv);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.error.text(), c.error);
  }
}

}  // namespace
