/*
 * Checks how a job's id and TMPDIR become the base path of its files: bytes with a meaning in
 * paths, patterns or templates must not survive.
 */
#include "jobs/job_files.hpp"

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace {

using testing_support::ScopedEnv;

// Replacement goes byte by byte and keeps the length: the two bytes of one accented letter give
// two underscores.
TEST(JobNames, ReducedIDAndBasePath) {
  struct Case {
    const char* name;
    std::string id;
    std::string reduced;
  } cases[] = {
      {"kept bytes", "Job-42_x", "Job-42_x"},
      {"slash and dot", "a/b.c", "a_b_c"},
      {"climbing out", "../../x", "______x"},
      {"pattern and template bytes", "%*?[\\ ]", "_______"},
      {"multi-byte letters", "\xc3\xa9", "__"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jobs::reduceJobID(c.id), c.reduced);
  }
  struct Dir {
    const char* name;
    const char* tmpdir;
    std::string base;
  } dirs[] = {
      {"unset", nullptr, "/tmp/quilmo_j"},
      {"empty", "", "/tmp/quilmo_j"},
      {"trailing slash", "/var/folders/xy/T/", "/var/folders/xy/T/quilmo_j"},
      {"relative", "rel/dir", "rel/dir/quilmo_j"},
  };
  // Unset and empty both fall back to /tmp, and a trailing slash is not doubled.
  for (const Dir& d : dirs) {
    SCOPED_TRACE(d.name);
    ScopedEnv tmp("TMPDIR", d.tmpdir);
    EXPECT_EQ(jobs::jobBasePath("j"), d.base);
  }
}

}  // namespace
