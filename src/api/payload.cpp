#include "api/payload.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "base/ascii.hpp"

namespace api {
namespace {

using json = nlohmann::json;

struct FieldKey {
  std::string_view key;
  std::string Payload::*field;
};

constexpr std::array<FieldKey, 4> kFields{{
    {"youtubeUrl", &Payload::youtubeURL},
    {"uploadUrl", &Payload::uploadURL},
    {"uploadToken", &Payload::uploadToken},
    {"jobId", &Payload::jobID},
}};

// Matches the exact spelling first, then without regard to case, so "YouTubeURL" also fills
// YoutubeURL. Unknown keys give nullptr, which makes their values be skipped.
std::string Payload::*fieldFor(std::string_view key) {
  for (const FieldKey& f : kFields)
    if (f.key == key) return f.field;
  for (const FieldKey& f : kFields)
    if (base::equalsNoCase(f.key, key)) return f.field;
  return nullptr;
}

// Reads the top-level object; everything below it is only walked.
class Decoder : public json::json_sax_t {
 public:
  explicit Decoder(Payload& p) : payload_(p) {}
  bool failed() const { return failed_; }

  bool null() override { return scalar(nullptr); }
  bool boolean(bool) override { return other(); }
  bool number_integer(json::number_integer_t) override { return other(); }
  bool number_unsigned(json::number_unsigned_t) override { return other(); }
  bool number_float(json::number_float_t, const json::string_t&) override { return other(); }
  bool binary(json::binary_t&) override { return other(); }
  bool string(json::string_t& s) override { return scalar(&s); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    return nested();
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return fail();
    return nested();
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(json::string_t& k) override {
    // Keys further down leave current_ alone; it keeps the member whose value is being walked.
    if (depth_ == 1) current_ = fieldFor(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return fail();
  }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }
  // A member value that is an object or an array.
  bool nested() {
    // A known field has to be a string or null, so an object or array there is refused. Under an
    // unknown key it is walked, with depth_ raised until its end.
    if (depth_ == 1 && current_) return fail();
    ++depth_;
    return true;
  }
  bool other() {
    if (depth_ == 0 || (depth_ == 1 && current_)) return fail();
    return true;
  }
  bool scalar(json::string_t* s) {
    // A top-level null is accepted and leaves the payload empty; a top-level string is refused.
    if (depth_ == 0) return s ? fail() : true;
    // A repeated key overwrites the earlier value, while a null leaves the field as it was.
    if (depth_ == 1 && current_ && s) payload_.*current_ = std::move(*s);
    return true;
  }

  Payload& payload_;
  int depth_ = 0;
  std::string Payload::*current_ = nullptr;
  bool failed_ = false;
};

}  // namespace

base::Result<Payload> decodePayload(std::string_view body) {
  Payload payload;
  Decoder decoder(payload);
  // Not strict, so parsing stops after the first complete value and text behind it is not looked
  // at.
  bool ok = json::sax_parse(body.begin(), body.end(), &decoder, json::input_format_t::json,
                            /*strict=*/false);
  if (!ok || decoder.failed()) return base::Status("Invalid JSON");
  return payload;
}

base::Result<Payload> readPayload(http::Request& req) {
  auto body = req.readBody();
  if (!body.ok()) return body.status();
  return decodePayload(body.value());
}

}  // namespace api
