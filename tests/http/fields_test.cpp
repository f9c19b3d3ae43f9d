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

}  // namespace
