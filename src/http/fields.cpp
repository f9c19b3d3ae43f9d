/*
 * Stores header fields in a vector whose slots outlast their use: the first size_ are live, and
 * the rest keep their strings' buffers for add() to refill. Lookups and edits must therefore stop
 * at size_, not at the vector's end.
 */
#include "http/fields.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace http {
namespace {

bool sameName(std::string_view a, std::string_view b) { return base::equalsNoCase(a, b); }

}  // namespace

void Fields::clear() {
  // A browser's head has 10 to 20 fields, nearly all shorter than this.
  constexpr size_t kKeptFields = 32, kKeptLength = 256;
  if (fields_.size() > kKeptFields) {
    fields_.resize(kKeptFields);
    fields_.shrink_to_fit();
  }
  // Covers the spare slots too, since they may still hold long buffers from an earlier head.
  // Swapping with a new string frees a buffer, where the string's own clear() would keep it.
  for (Field& f : fields_) {
    if (f.name.capacity() > kKeptLength) std::string().swap(f.name);
    if (f.value.capacity() > kKeptLength) std::string().swap(f.value);
  }
  size_ = 0;
}

size_t Fields::storageBytes() const {
  // Capacity counts unused slots as well; the + 1 below is a buffer's terminating null, which
  // capacity() leaves out.
  size_t bytes = fields_.capacity() * sizeof(Field);
  for (const Field& f : fields_) {
    // Short strings live inside the slot.
    if (f.name.capacity() > std::string().capacity()) bytes += f.name.capacity() + 1;
    if (f.value.capacity() > std::string().capacity()) bytes += f.value.capacity() + 1;
  }
  return bytes;
}

void Fields::add(std::string_view name, std::string_view value) {
  if (size_ == fields_.size()) fields_.emplace_back();
  Field& f = fields_[size_++];
  f.name.assign(name);
  f.value.assign(value);
}

void Fields::set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.begin() + size_, [&](const Field& f) { return sameName(f.name, name); });
  if (first == fields_.begin() + size_) return add(name, value);
  first->value.assign(value);
  // Later fields of the name go; the order of the others stays.
  auto kept = std::stable_partition(first + 1, fields_.begin() + size_, [&](const Field& f) { return !sameName(f.name, name); });
  // Setting "a" in a, b, A, c leaves a, b, c and a size_ of 3; the dropped field's slot becomes a
  // spare.
  size_ = static_cast<size_t>(kept - fields_.begin());
}

std::string_view Fields::operator[](std::string_view name) const {
  for (const Field& f : *this)
    if (sameName(f.name, name)) return f.value;
  return {};
}

size_t Fields::count(std::string_view name) const {
  return static_cast<size_t>(std::count_if(begin(), end(), [&](const Field& f) { return sameName(f.name, name); }));
}

}  // namespace http
