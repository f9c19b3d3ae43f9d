// An HTTP/1.x request parser over Beast's basic_parser that keeps the fields in http::Fields
// (Beast's own container stores a field's lengths in 16 bits, so it cannot hold a field over
// 64 KiB) and hands the body to a string, or drops it; a chunked body's trailer fields are
// dropped. One per request; one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "http/fields.hpp"

namespace http {

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  // Fills `fields` (cleared first), which outlives the parser and is kept for the next request.
  explicit RequestParser(Fields& fields);

  // Trailer fields past `bytes` in all (each counted as "Name:value\r\n") fail the parse with
  // error::header_limit.
  void limitTrailers(size_t bytes) { trailerLimit_ = bytes; }

  // Where the body goes from now on; nullptr drops it. A body that would grow the sink past
  // `limit` bytes fails the parse with error::body_limit, before those bytes are kept.
  void bodyInto(std::string* sink, size_t limit = SIZE_MAX) {
    sink_ = sink;
    sinkLimit_ = limit;
  }

  std::string_view method() const { return method_; }
  std::string_view target() const { return target_; }
  unsigned version() const { return version_; }
  const Fields& fields() const { return fields_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override;
  std::size_t keep(string_view body, error_code& ec);
  void on_finish_impl(error_code&) override {}

  Fields& fields_;
  std::string* sink_ = nullptr;
  size_t sinkLimit_ = SIZE_MAX;
  size_t trailerLimit_ = SIZE_MAX, trailerBytes_ = 0;
  std::string method_, target_;
  unsigned version_ = 0;
};

}  // namespace http
