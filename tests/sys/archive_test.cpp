// Unpacking zips shaped as a release ships them, and as an attacker might.
#include "sys/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/unique_fd.hpp"
#include "helpers.hpp"
#include "zip_writer.hpp"

namespace {

using testing_support::listDir;
using testing_support::modeOf;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::ZipEntry;

// The zip written to a file of its own, open for reading.
base::UniqueFd zipFile(const TempDir& dir, const std::string& bytes) {
  // Callers pass a folder other than the one they unpack into, so that a listing of the
  // destination shows only what the unpack left there.
  testing_support::writeFile(dir.file("archive.zip"), bytes);
  return base::UniqueFd(::open(dir.file("archive.zip").c_str(), O_RDONLY | O_CLOEXEC));
}

// Covers a whole successful unpack: the returned names, the resulting tree, the file contents and
// the modes, plus the removal of a leftover folder beside the target.
TEST(Archive, UnpacksADirectoryBuildWithPlainModes) {
  TempDir src, dst;
  // What a process killed mid-way left: removed, as its process no longer runs.
  pid_t gone = ::fork();
  // The child ends at once and is then reaped. Until the waitpid its pid would still exist as a
  // zombie; afterwards it names no process, which is what marks the folder below as abandoned.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string target = dst.file("yt-dlp-1");
  // The leftover is recognised by its name: the target, ".unpack-", the pid of the process that
  // made it, and a number. A change to how unpackZip names its working folder must be made here
  // too.
  const std::string abandoned = target + ".unpack-" + std::to_string(gone) + "-0";
  ASSERT_EQ(::mkdir(abandoned.c_str(), 0755), 0);
  // A file inside means that a bare rmdir could not remove the leftover.
  testing_support::writeFile(abandoned + "/half", "x");

  auto fd = zipFile(src, testing_support::makeZip({
                             {"yt-dlp_linux", "#!/bin/sh\n", true, 0100775},
                             {"_internal/", "", false, 040700},
                             {"_internal/base_library.zip", "library", true, 0100600},
                             {"_internal/lib/libpython.so", "elf", false, 0100755},
                             {"./_internal//notes.txt", "notes", true, 0100644},
                         }));
  auto names = sys::unpackZip(fd.get(), target);
  ASSERT_TRUE(names.ok()) << names.status().message();
  // Names come back in archive order and spelled as in the archive, "./" and double slash
  // included, although that entry lands on disk as _internal/notes.txt. The lib folder has no
  // entry of its own, so it is created but not listed.
  EXPECT_EQ(names.value(), (std::vector<std::string>{"yt-dlp_linux", "_internal/", "_internal/base_library.zip",
                                                     "_internal/lib/libpython.so", "./_internal//notes.txt"}));
  // One name is left: both the abandoned folder and the unpack's own working folder are gone.
  EXPECT_EQ(listDir(dst.path()), std::vector<std::string>{"yt-dlp-1"});
  EXPECT_EQ(listDir(target), (std::vector<std::string>{"_internal", "yt-dlp_linux"}));
  EXPECT_EQ(listDir(target + "/_internal"), (std::vector<std::string>{"base_library.zip", "lib", "notes.txt"}));
  EXPECT_EQ(readFile(target + "/yt-dlp_linux"), "#!/bin/sh\n");
  EXPECT_EQ(readFile(target + "/_internal/lib/libpython.so"), "elf");
  // Modes are reduced to two, not copied: the executable 0100775 becomes 0755, the private 0100600
  // becomes 0644, and the folder stored as 040700 becomes 0755. The empty path checks the target
  // folder itself.
  struct Mode {
    const char* path;
    unsigned mode;
  } modes[] = {{"", 0755},          {"/yt-dlp_linux", 0755},          {"/_internal", 0755},
               {"/_internal/lib", 0755}, {"/_internal/base_library.zip", 0644}, {"/_internal/lib/libpython.so", 0755}};
  for (const Mode& m : modes) EXPECT_EQ(modeOf(target + m.path), m.mode) << m.path;
}

// A file "x" under that many folders: nested(2) is "d/d/x".
std::string nested(int folders) {
  std::string name;
  for (int i = 0; i < folders; ++i) name += "d/";
  return name + "x";
}

TEST(Archive, RefusesWhatCouldLeaveItsFolderOrIsNotPlain) {
  const ZipEntry program{"yt-dlp_linux", "#!/bin/sh\n"};
  // Each case must fail with its message. The limits are set just below what the entries need: 5 +
  // 6 bytes against 10 allowed, or three folders plus one file against 3 entries. A limit that a
  // case leaves out keeps its default, which the 32,000-folder case relies on to meet the depth of
  // 32.
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string want;
    sys::ArchiveLimits limits = {};
    bool prefix = false;     // `want` is the start of libarchive's own message
    std::string raw = "";    // bytes in place of the entries' zip
  } cases[] = {
      {"a name with ..", {program, {"../evil", "x"}}, "zip: entry \"../evil\" leaves its folder"},
      {".. inside a name", {{"a/../../evil", "x"}}, "zip: entry \"a/../../evil\" leaves its folder"},
      {"an absolute name", {{"/tmp/evil", "x"}}, "zip: entry \"/tmp/evil\" has an absolute name"},
      {"a symbolic link", {program, {"_internal", "/etc", false, 0120777}}, "zip: entry \"_internal\" is a symbolic link"},
      {"a device", {{"dev", "", false, 020644}}, "zip: entry \"dev\" is not a regular file or folder (mode 20644)"},
      {"set-user-id", {{"yt-dlp_linux", "x", true, 0104755}}, "zip: entry \"yt-dlp_linux\" has a set-id mode 4755"},
      {"set-group-id", {{"d/", "", false, 042755}}, "zip: entry \"d/\" has a set-id mode 2755"},
      {"a name twice", {program, program}, "zip: entry \"yt-dlp_linux\" is named twice"},
      {"a file as a folder", {program, {"yt-dlp_linux/x", "x"}},
       "zip: entry \"yt-dlp_linux/x\": open folder: not a directory"},
      {"too many entries", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, "zip: more entries than the 2 allowed", {.entries = 2}},
      {"folders that names make count as entries", {{"a/b/c/file", "x"}},
       "zip: more entries than the 3 allowed, folders included", {.entries = 3}},
      {"nested past the limit", {{"a/b/c/file", "x"}}, "zip: entry \"a/b/c/file\" nests more than 2 folders", {.depth = 2}},
      {"32,000 folders deep", {{nested(32000), "x"}}, "zip: entry \"" + nested(32000) + "\" nests more than 32 folders"},
      {"too many bytes", {{"a", "12345"}, {"b", "123456"}}, "zip: more bytes than the 10 allowed", {.bytes = 10}},
      {"a size the records understate", {{"a", std::string(1000, 'a'), true, 0100644, 10}}, "zip: ", {}, true},
      {"a bad CRC", {{"a", "data", false, 0100644, -1, true}}, "zip: ", {}, true},
      {"no entries", {}, "zip: Unrecognized archive format"},
      {"not a zip", {}, "zip: Unrecognized archive format", {}, false, "hello, this is no zip"},
  };
  // A truncated archive: a real one cut short.
  const std::string whole = testing_support::makeZip({program, {"_internal/data", std::string(5000, 'd')}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir src, dst;
    // Empty `raw` means that the entries are used, so the "no entries" case unpacks an archive
    // made of the 22-byte end record alone.
    auto fd = zipFile(src, c.raw.empty() ? testing_support::makeZip(c.entries) : c.raw);
    auto got = sys::unpackZip(fd.get(), dst.file("out"), c.limits);
    ASSERT_FALSE(got.ok());
    if (c.prefix) EXPECT_THAT(got.status().message(), testing::StartsWith(c.want));
    else EXPECT_EQ(got.status().message(), c.want);
    // Nothing may remain, neither the target nor a working folder, even where a good entry comes
    // before the refused one, as in "a name with ..".
    EXPECT_EQ(listDir(dst.path()), std::vector<std::string>{});
  }
  // Cutting 30 bytes removes the 22-byte end record and the last 8 bytes of the directory. Keeping
  // 40 leaves the first 30-byte local header and 10 of the 12 bytes of its name.
  for (size_t cut : {whole.size() - 30, whole.size() / 2, size_t{40}}) {
    SCOPED_TRACE("truncated to " + std::to_string(cut));
    TempDir src, dst;
    auto fd = zipFile(src, whole.substr(0, cut));
    auto got = sys::unpackZip(fd.get(), dst.file("out"));
    ASSERT_FALSE(got.ok());
    // Only the prefix is compared, as the rest of the message may differ with the place of the
    // cut.
    EXPECT_THAT(got.status().message(), testing::StartsWith("zip: "));
    EXPECT_EQ(listDir(dst.path()), std::vector<std::string>{});
  }
}

// A folder that an unpack left when its process was killed, however deep, is removed by the next
// unpack of that target, which then succeeds; its removal holds no stack or descriptor per level.
TEST(Archive, AFolderLeftByACrashIsRemovedHoweverDeep) {
  TempDir src, dst;
  const std::string left = dst.file("out.unpack-2147483646-0");  // a pid no process has
  ASSERT_EQ(::mkdir(left.c_str(), 0755), 0);
  {
    // The tree is built through descriptors, one level at a time: a path to the bottom would take
    // about 66,000 bytes, far more than the system accepts in one call.
    base::UniqueFd at(::open(left.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < 33000 && at.valid(); ++i) {  // past where nftw(3) overflows its stack
      ASSERT_EQ(::mkdirat(at.get(), "d", 0755), 0) << i;
      // Puts a file in every thousandth level, 33 in all, so that the removal meets files as well
      // as folders.
      if (i % 1000 == 0) base::UniqueFd file(::openat(at.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      // The argument is evaluated first, so the child is opened through the old descriptor before
      // reset() closes it; one level is held open at a time. A failed open leaves `at` invalid,
      // which ends the loop and fails the assertion after it.
      at.reset(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    ASSERT_TRUE(at.valid());
  }
  auto fd = zipFile(src, testing_support::makeZip({{"yt-dlp_linux", "#!/bin/sh\n"}}));
  auto got = sys::unpackZip(fd.get(), dst.file("out"));
  ASSERT_TRUE(got.ok()) << got.status().message();
  // Success alone would not show the clean-up; the deep folder must also be gone from beside the
  // target.
  EXPECT_EQ(listDir(dst.path()), std::vector<std::string>{"out"});
}

}  // namespace
