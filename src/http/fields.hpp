// Header fields of a request or response, in the order received or set; names compare without
// regard to ASCII case. Any field size: the only bound is the server's header block limit.
// A value type; not shared between threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace http {

class Fields {
 public:
  struct Field {
    std::string name, value;
  };

  // Appends a field, keeping any earlier one of the same name.
  void add(std::string_view name, std::string_view value);
  // Replaces every field of that name with one, in the place of the first.
  void set(std::string_view name, std::string_view value);
  // The first value of `name`; empty when absent.
  std::string_view operator[](std::string_view name) const;
  size_t count(std::string_view name) const;
  // Empties the set. Storage for the next request on the connection is kept up to a small
  // bound (the slots and lengths of a usual head), so that an idle connection holds little
  // whatever heads it has parsed.
  void clear();
  // The bytes of storage the set holds, in use or kept.
  size_t storageBytes() const;

  const Field* begin() const { return fields_.data(); }
  const Field* end() const { return fields_.data() + size_; }

 private:
  std::vector<Field> fields_;  // the first size_ are in use
  size_t size_ = 0;
};

}  // namespace http
