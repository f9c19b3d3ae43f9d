/*
 * Splits request targets and builds a response in memory, where the first status or body write
 * raises one flag that freezes status and headers until reset().
 */
#include "http/message.hpp"

namespace http {

TargetParts splitTarget(std::string_view target) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}, false};
  std::string_view query = target.substr(q + 1);
  // Here "/a?x=1#f" gives path "/a" and query "x=1"; without a "#" the npos count keeps the whole
  // rest.
  return {target.substr(0, q), query.substr(0, query.find('#')), true};
}

std::string_view Request::get(std::string_view name) const { return header[name]; }

void Response::set(std::string_view name, std::string_view value) {
  if (!headWritten_) header_.set(name, value);
}

void Response::setStatus(int status) {
  if (headWritten_) return;
  headWritten_ = true;
  status_ = status;
}

void Response::reset() {
  header_.clear();
  status_ = 0;
  headWritten_ = false;
  body_.clear();
  if (body_.capacity() > 65536) body_.shrink_to_fit();  // a long answer's storage is not kept
}

void Response::write(std::string_view bytes) {
  setStatus(200);
  body_.append(bytes);
}

}  // namespace http
