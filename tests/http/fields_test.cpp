#include "http/fields.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string dump(const http::Fields& f) {
  std::string out;
  for (const auto& field : f) out += field.name + "=" + field.value + ";";
  return out;
}

TEST(Fields, AddSetAndLookUp) {
  http::Fields f;
  f.add("Host", "a");
  f.add("X-One", "1");
  f.add("host", "b");
  f.add("X-Two", "2");
  EXPECT_EQ(f["HOST"], "a");
  EXPECT_EQ(f.count("Host"), 2u);
  EXPECT_EQ(f["Missing"], "");

  f.set("HoSt", "c");  // replaces both, in the place of the first
  EXPECT_EQ(dump(f), "Host=c;X-One=1;X-Two=2;");
  f.set("X-Three", "3");
  EXPECT_EQ(dump(f), "Host=c;X-One=1;X-Two=2;X-Three=3;");

  f.clear();
  EXPECT_EQ(dump(f), "");
  f.add("Big", std::string(1 << 20, 'v'));  // no 16-bit bound on a field
  EXPECT_EQ(f["big"].size(), 1u << 20);
  EXPECT_EQ(f.count("Host"), 0u);
}

// What a connection keeps between requests: about one usual head's worth, whatever the last.
TEST(Fields, ClearKeepsLittle) {
  struct Case {
    const char* name;
    size_t fields, valueLength;
  } cases[] = {
      {"262,000 empty fields", 262000, 0},
      {"a few huge fields", 4, 1 << 20},
      {"many long fields", 5000, 300},
  };
  http::Fields usual;
  for (int i = 0; i < 20; ++i) usual.add("Sec-Fetch-Mode" + std::to_string(i), std::string(200, 'v'));
  usual.clear();
  const size_t bound = usual.storageBytes() * 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Fields f;
    for (size_t i = 0; i < c.fields; ++i) f.add("X", std::string(c.valueLength, 'v'));
    EXPECT_GE(f.storageBytes(), c.fields * sizeof(http::Fields::Field));
    f.clear();
    EXPECT_LE(f.storageBytes(), bound);
    EXPECT_EQ(dump(f), "");
    f.add("Host", "again");  // and the set is still usable
    EXPECT_EQ(dump(f), "Host=again;");
  }
}

}  // namespace
