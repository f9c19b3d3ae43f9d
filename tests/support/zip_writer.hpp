// Zip archives made in memory for tests, shaped as a release would ship them or as an attacker
// might: any names, links, stored or deflated data, and sizes the directory may misstate.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = true;
  uint32_t unixMode = 0100755;   // S_IFREG | 0755; S_IFLNK makes a symbolic link
  int64_t recordedSize = -1;     // the size the records state; -1 for the true one
  bool badCRC = false;           // a wrong CRC-32 in the records
};

std::string makeZip(const std::vector<ZipEntry>& entries);

}  // namespace testing_support
