// The JSON writer and the origin test on arbitrary text: every reply must be valid JSON that
// decodes back to the text, with U+FFFD in place of bytes that are not UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "api/cors.hpp"
#include "api/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string body = api::jsonObject({{"ok", false}, {"error", text}});
  if (body.empty() || body.back() != '\n') std::abort();
  if (body.find_first_of("<>&") != std::string::npos) std::abort();
  nlohmann::json doc = nlohmann::json::parse(body);  // throws, and so fails, on invalid output
  const std::string back = doc.at("error").get<std::string>();
  bool ascii = true;
  for (unsigned char c : text) ascii &= c < 0x80;
  bool valid = true;
  try {
    (void)nlohmann::json(text).dump();  // nlohmann's own UTF-8 check
  } catch (const nlohmann::json::type_error&) {
    valid = false;
  }
  if ((ascii || valid) && back != text) std::abort();
  if (!valid && back.find("\xef\xbf\xbd") == std::string::npos) std::abort();

  if (api::isAllowedOrigin(text, "quilmo.app")) {
    size_t sep = text.find("://");
    // The scheme is any text before "://"; the authority is a bare host and port.
    if (sep == 0 || sep == std::string::npos || text.find_first_of("/@?#[]", sep + 3) != std::string::npos)
      std::abort();
  }
  return 0;
}
