/*
 * Checks how a job id and a temporary directory become file paths: the id is reduced to harmless
 * name bytes, then joined to the directory as the base that the other paths extend.
 */
#include "jobs/job_files.hpp"

#include <gtest/gtest.h>

namespace {

TEST(JobNames, ReducedIDAndPaths) {
  struct Case {
    const char* name;
    std::string id;
    // Bytes are replaced one for one, so a two-byte letter gives two underscores, and different
    // ids can meet: a/b.c and a_b_c both give a_b_c.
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
    // Glob bytes of the directory are escaped in the pattern alone; ] needs no escape once its [
    // is literal.
    std::string id, base, pattern;
  } dirs[] = {
      {"unset", nullptr, "j", "/tmp/quilmo_j", "/tmp/quilmo_j.*"},
      {"empty", "", "j", "/tmp/quilmo_j", "/tmp/quilmo_j.*"},
      {"trailing slash", "/var/folders/xy/T/", "a/b", "/var/folders/xy/T/quilmo_a_b", "/var/folders/xy/T/quilmo_a_b.*"},
      {"relative", "rel/dir", "j", "rel/dir/quilmo_j", "rel/dir/quilmo_j.*"},
      {"pattern bytes in the directory", "/t[1]*?", "j", "/t[1]*?/quilmo_j", "/t\\[1]\\*\\?/quilmo_j.*"},
  };
  for (const Dir& d : dirs) {
    SCOPED_TRACE(d.name);
    const jobs::JobFiles files(jobs::tempDir(d.tmpdir));
    const jobs::JobPaths paths = files.paths(d.id);
    EXPECT_EQ(paths.base, d.base);
    EXPECT_EQ(paths.pattern, d.pattern);
    EXPECT_EQ(paths.audio, d.base + ".mp3");
    // The ~ keeps this name out of the pattern, which wants a dot right after the base; the audio
    // path matches it.
    EXPECT_EQ(paths.encoding, d.base + "~.mp3");
  }
}

}  // namespace
