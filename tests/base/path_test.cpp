/*
 * Feeds fixed strings to the path helpers and compares the text that comes back; the tests create
 * no files. cleanPath and joinPath give a normalised path, while directoryOf, baseName and
 * extensionOf split one as it is written. programPath and shellQuote shape a path for its next
 * reader, the system running a program or a shell.
 */
#include "base/path.hpp"

#include <gtest/gtest.h>

namespace {

TEST(CleanPath, FoldsDotsAndSlashes) {
  // A ".." removes the element before it, vanishes at the root, and stays where a relative path
  // has nothing left to remove: "a/../.." becomes empty, then "..". A relative path that ends up
  // empty reads ".".
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"empty", "", "."},
      {"root", "/", "/"},
      {"runs of slashes", "//a///b//", "/a/b"},
      {"dot elements", "./a/./b/.", "a/b"},
      {"dotdot backs up", "/a/b/../c", "/a/c"},
      {"dotdot after root", "/../a", "/a"},
      {"leading dotdot stays", "../../a", "../../a"},
      {"dotdot eats all", "a/..", "."},
      {"dotdot past start", "a/../..", ".."},
      {"dotdot after leading dotdot", "../a/b/..", "../a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::cleanPath(c.in), c.want);
  }
}

TEST(JoinPath, JoinsAndCleans) {
  // Cleaning drops the "./" and leaves a bare name, which programPath below avoids.
  EXPECT_EQ(base::joinPath({".", "yt-dlp"}), "yt-dlp");
  EXPECT_EQ(base::joinPath({"/tmp/", "quilmo_a"}), "/tmp/quilmo_a");
  EXPECT_EQ(base::joinPath({"/opt/svc/", "yt-dlp"}), "/opt/svc/yt-dlp");
  EXPECT_EQ(base::joinPath({"", "a", ""}), "a");
  // Empty elements are skipped; with none left the result is empty, not the "." that cleanPath
  // gives for "".
  EXPECT_EQ(base::joinPath({"", ""}), "");
  EXPECT_EQ(base::joinPath({"/", ""}), "/");
  EXPECT_EQ(base::joinPath({"a", ".."}), ".");
}

TEST(DirectoryOf, AsWritten) {
  // The cut is at the last slash with no cleaning first, so "a/b/" gives "a/b" and not "a".
  struct Case {
    const char* path;
    std::string want;
  } cases[] = {{"/a/b", "/a"}, {"/a", "/"}, {"b", "."}, {"a/b/", "a/b"}, {"", "."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(base::directoryOf(c.path), c.want);
  }
}

TEST(BaseName, AsWritten) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/a/b", "b"}, {"a/b.part", "b.part"}, {"b", "b"},    {"/b", "b"}, {"a/", ""}, {"", ""},
      {"/", ""},     {"a/.", "."},           {"a//b", "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(base::baseName(c.path), c.want);
  }
}

TEST(ProgramPath, NeverABareName) {
  // A name without a slash may be looked up on PATH when it is run, so even "" and "." must give a
  // result with a slash in it.
  struct Case {
    const char* dir;
    std::string want;
  } cases[] = {
      {".", "./yt-dlp"},  // the executable's directory where it cannot be had
      {"", "./yt-dlp"},
      {"tools", "tools/yt-dlp"},
      {"/opt/svc/", "/opt/svc/yt-dlp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(base::programPath(c.dir, "yt-dlp"), c.want);
  }
}

// Each quoted path is one word that a shell reads back as the path itself.
TEST(ShellQuote, OneWordForTheShell) {
  // A shell expands nothing inside single quotes, but a single quote cannot stand there. It is
  // written as '\'', which closes the quotes, adds an escaped quote and opens them again. An empty
  // path needs '' or the word would disappear.
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"plain", "/home/a/.local/share/quilmo-rederev/tls/localhost.crt",
       "/home/a/.local/share/quilmo-rederev/tls/localhost.crt"},
      {"spaces", "/Users/a/Library/Application Support/QUILMO Rederev/tls/localhost.crt",
       "'/Users/a/Library/Application Support/QUILMO Rederev/tls/localhost.crt'"},
      {"a quote", "/home/o'brien/x", "'/home/o'\\''brien/x'"},
      {"what a shell expands", "/a/$HOME/`x`/*", "'/a/$HOME/`x`/*'"},
      {"empty", "", "''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::shellQuote(c.in), c.want);
  }
}

TEST(ExtensionOf, OfTheLastName) {
  // Counted from the last dot of the last name, dot included: the dot in the directory "a.b" is
  // passed over, and ".hidden" is extension from end to end.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/tmp/quilmo_j.webm", ".webm"}, {"/t/a.b/x", ""},        {"/t/a.b/x.tar.gz", ".gz"},
      {"x.", "."},                     {"/t/.hidden", ".hidden"}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(base::extensionOf(c.in), c.want) << c.in;
}

}  // namespace
