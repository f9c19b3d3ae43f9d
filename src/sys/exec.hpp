// Child processes: executable lookup on PATH and runs whose standard output and standard error
// are collected in one bounded buffer. Thread-safe; each run blocks its caller until the child ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/status.hpp"
#include "port/stop.hpp"

namespace sys {

// How long a stopped child has between the polite signal and the forced one.
inline constexpr std::chrono::seconds kTerminateGrace{3};

// Whether `path` names an existing non-directory that the effective user may execute.
bool isExecutable(const std::string& path);

// The folders of the service's PATH, in order: split at ":", an empty element (a trailing one
// included) as "."; none where PATH is unset or empty.
std::vector<std::string> searchPath();

// Finds `name` as a program: a name with "/" is tested directly; otherwise each directory of
// PATH is tried in order. A hit in a relative directory of PATH is an error.
base::Result<std::string> lookPath(const std::string& name);

// The program a run of `name` starts: a path as it is (the spawn names its failure), a bare name
// looked up on PATH.
base::Result<std::string> programToRun(const std::string& name);

// A child's output is kept as its first and its last bytes, at most this many each, so that no
// child fills the service's memory. Where more was written, the head ends and the tail starts
// at a line's end wherever a line end lies within them, and a line of its own between them
// says how much was left out: "[... N bytes of output left out ...]".
inline constexpr size_t kKeptHeadBytes = 64 * 1024;
inline constexpr size_t kKeptTailBytes = 64 * 1024;

// The head and the tail of a child's output, and how much between them was left out, as above.
class KeptOutput {
 public:
  void add(std::string_view piece);
  std::string take();

 private:
  void trimTail();

  std::string head_, tail_;
  uint64_t leftOut_ = 0;
  bool tailAtLineStart_ = true;  // the byte before the tail's first is a line's end
};

// The text of a waitpid status: success for exit status 0, else "exit status N" or
// "signal: NAME".
base::Status exitStatus(int status);

// A child's standard descriptors: `in` -1 for the null device.
struct ChildFds {
  int in = -1, out = -1, err = -1;
};

// Starts `program` (a path) with `argv` and `env` as runCombined does, with `fds` as its standard
// three and no other descriptor; with `ownGroup` it leads a process group of its own. The caller
// reaps it.
base::Result<pid_t> spawnChild(const std::string& program, const std::vector<std::string>& argv,
                               const std::vector<std::string>& env, ChildFds fds, bool ownGroup);

struct RunResult {
  std::string output;  // standard output and standard error, in the order written, kept as above
  base::Status status;  // success when the child started and exited with status 0
};

// Runs argv[0] (looked up on the service's own PATH when it has no "/") with `argv`, standard
// input from the null device, inheriting the environment and working directory but no
// descriptor beyond the standard three. `env` entries ("NAME=value") replace or add variables
// in the child's environment only. With a `stop` that can be requested, the child leads a
// process group of its own, which a stop request ends: SIGTERM at once (from the request's
// thread), SIGKILL kTerminateGrace later. `onOutput`, where given, sees each piece of output
// as it arrives, all of it, on the caller's thread, before it is kept.
using OutputSink = std::function<void(std::string_view)>;
RunResult runCombined(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                      port::StopToken stop = {}, const OutputSink& onOutput = {});

}  // namespace sys
