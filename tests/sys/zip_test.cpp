/*
 * Builds small archives in memory, writes them to disk and has sys::extractOnlyEntry read them
 * through a descriptor, with "deno" as the one name wanted. The content reaches a callback piece
 * by piece, and the result is either the entry's size or an error. The tests cover the accepted
 * shape, stored and deflated, then the refusals with their exact messages, and last an error
 * raised by the callback itself.
 */
#include "sys/zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/unique_fd.hpp"
#include "helpers.hpp"
#include "zip_writer.hpp"

namespace {

using testing_support::TempDir;
using testing_support::ZipEntry;

// Some megabyte of bytes that compress, but not to nothing: several reads and inflate rounds.
std::string program() {
  std::string data;
  // The product wraps modulo 2^32, so the numbers look scattered but are the same in each run. The
  // loop stops at the first line that reaches 1,048,576 bytes, which gives 1,048,580; a message
  // expected below quotes that size, so a change here must change it too.
  for (uint32_t i = 0; data.size() < (1u << 20); ++i) data += std::to_string(i * 2654435761u) + "\n";
  return data;
}

struct Extracted {
  base::Status status;
  std::string data;
  // Stays -1 unless the extraction succeeds, which is how the refusal rows tell that no size was
  // reported.
  int64_t size = -1;
};

Extracted extract(const std::string& zip, int64_t maxSize = int64_t{1} << 30) {
  TempDir dir;
  testing_support::writeFile(dir.file("a.zip"), zip);
  base::UniqueFd fd(::open(dir.file("a.zip").c_str(), O_RDONLY | O_CLOEXEC));
  Extracted out;
  auto got = sys::extractOnlyEntry(fd.get(), "deno", maxSize, [&](std::string_view piece) {
    out.data.append(piece);
    return base::Status();
  });
  if (got.ok()) out.size = got.value();
  else out.status = got.status();
  return out;
}

TEST(Zip, ExtractsTheOneProgram) {
  const std::string data = program();
  for (bool deflate : {false, true}) {
    SCOPED_TRACE(deflate ? "deflated" : "stored");
    Extracted got = extract(testing_support::makeZip({{"deno", data, deflate}}));
    ASSERT_TRUE(got.status.ok()) << got.status.message();
    EXPECT_EQ(got.size, static_cast<int64_t>(data.size()));
    // Compared as a bool, so that a mismatch does not print a megabyte of data twice.
    EXPECT_TRUE(got.data == data);
  }
}

TEST(Zip, RefusesEveryOtherShape) {
  const std::string data = program();
  // Rows without a maxSize get 1 GiB, so the size limit decides in one row alone. A record of
  // 1,000 bytes is overrun by the data, while one of 2,000,000 is not and is refused by the CRC-32
  // check. The archive cut to 5,000 bytes has lost the directory that a zip keeps at its end.
  struct Case {
    const char* name;
    std::string zip;
    std::string want;
    int64_t maxSize = int64_t{1} << 30;
  } cases[] = {
      {"a path out of the directory", testing_support::makeZip({{"../deno", data}}), "zip: unexpected entry \"../deno\""},
      {"an absolute path", testing_support::makeZip({{"/usr/bin/deno", data}}), "zip: unexpected entry \"/usr/bin/deno\""},
      {"a second entry", testing_support::makeZip({{"deno", data}, {"README", "x"}}), "zip: unexpected entry \"README\""},
      {"the name twice", testing_support::makeZip({{"deno", data}, {"deno", "x"}}), "zip: 2 entries named \"deno\", want one"},
      {"no entry", testing_support::makeZip({}), "zip: 0 entries named \"deno\", want one"},
      {"a symbolic link", testing_support::makeZip({{"deno", "/etc/passwd", false, 0120777}}),
       "zip: entry \"deno\" is a symbolic link"},
      {"a directory", testing_support::makeZip({{"deno", "", false, 040755}}), "zip: entry \"deno\" is a directory"},
      {"larger than allowed", testing_support::makeZip({{"deno", data}}),
       "zip: entry \"deno\" is 1048580 bytes, more than the 1000000 allowed", 1000000},
      {"larger than its record", testing_support::makeZip({{"deno", data, true, 0100755, 1000}}),
       "zip: entry \"deno\" is larger than its record says"},
      {"smaller than its record", testing_support::makeZip({{"deno", data, true, 0100755, 2000000}}),
       "zip: entry \"deno\" fails its CRC-32 check"},
      {"a damaged CRC", testing_support::makeZip({{"deno", data, true, 0100755, -1, true}}),
       "zip: entry \"deno\" fails its CRC-32 check"},
      {"not a zip", data, "zip: not a zip archive"},
      {"cut short", testing_support::makeZip({{"deno", data}}).substr(0, 5000), "zip: not a zip archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Extracted got = extract(c.zip, c.maxSize);
    EXPECT_EQ(got.status.message(), c.want);
    EXPECT_EQ(got.size, -1);
  }
}

TEST(Zip, SinkFailureStops) {
  TempDir dir;
  testing_support::writeFile(dir.file("a.zip"), testing_support::makeZip({{"deno", program()}}));
  base::UniqueFd fd(::open(dir.file("a.zip").c_str(), O_RDONLY | O_CLOEXEC));
  int pieces = 0;
  auto got = sys::extractOnlyEntry(fd.get(), "deno", int64_t{1} << 30, [&](std::string_view) {
    ++pieces;
    return base::Status("write deno: no space left on device");
  });
  EXPECT_EQ(got.status().message(), "write deno: no space left on device");
  // The content is long enough for several pieces, so a count of one shows that no piece was
  // offered after the failure.
  EXPECT_EQ(pieces, 1);
}

}  // namespace
