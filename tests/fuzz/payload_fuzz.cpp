// The job body decoder on arbitrary bytes, checked against a whole-document parse where the
// body is plain JSON with only the exact keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto decoded = api::decodePayload(body);
  if (!nlohmann::json::accept(body)) return 0;
  nlohmann::json doc = nlohmann::json::parse(body);
  if (doc.is_null()) {
    if (!decoded.ok() || !decoded.value().jobID.empty()) std::abort();
    return 0;
  }
  if (!doc.is_object()) {
    if (decoded.ok()) std::abort();
    return 0;
  }
  const std::pair<const char*, std::string api::Payload::*> fields[] = {
      {"youtubeUrl", &api::Payload::youtubeURL}, {"uploadUrl", &api::Payload::uploadURL},
      {"uploadToken", &api::Payload::uploadToken}, {"jobId", &api::Payload::jobID}};
  bool wantOK = true;
  for (auto& [key, value] : doc.items()) {
    bool known = false;
    for (auto& f : fields) known |= key == f.first;
    if (!known) return 0;  // folded or unknown keys: no simple oracle
    if (!value.is_string() && !value.is_null()) wantOK = false;
  }
  if (decoded.ok() != wantOK) std::abort();
  if (!wantOK) return 0;
  for (auto& f : fields) {
    auto it = doc.find(f.first);
    std::string want = it != doc.end() && it->is_string() ? it->get<std::string>() : "";
    if (decoded.value().*f.second != want) std::abort();
  }
  return 0;
}
