/*
 * Receives the callbacks of Beast's parser and stores what they bring: the request line in its own
 * strings, header fields in the caller's Fields, and body bytes, plain or chunked, through keep()
 * into the sink, if one is set.
 */
#include "http/request_parser.hpp"

#include <algorithm>

#include <boost/beast/http/error.hpp>

namespace http {

RequestParser::RequestParser(Fields& fields) : fields_(fields) { fields_.clear(); }

void RequestParser::on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                                    error_code&) {
  method_.assign(method.data(), method.size());
  target_.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code& ec) {
  // Fields after the body (a chunked body's trailers) say nothing the server uses, and must not
  // pass for header fields.
  if (is_header_done()) {
    trailerBytes_ += name.size() + value.size() + 3;  // at least "Name:value\r\n" on the wire
    if (trailerBytes_ > trailerLimit_) ec = boost::beast::http::error::header_limit;
    return;
  }
  fields_.add({name.data(), name.size()}, {value.data(), value.size()});
}

std::size_t RequestParser::keep(string_view body, error_code& ec) {
  if (!sink_) return body.size();
  // The min keeps the unsigned subtraction from wrapping when the sink already holds more than the
  // limit. With a limit of 10 and 8 bytes held, 2 more fit and 3 fail.
  if (body.size() > sinkLimit_ - std::min(sinkLimit_, sink_->size())) {
    ec = boost::beast::http::error::body_limit;
    return 0;
  }
  sink_->append(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) { return keep(body, ec); }

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) { return keep(body, ec); }

}  // namespace http
