// Beast's answer parser bound to our records (internal to base/http): every HTTP/1.1 answer head,
// on a pooled connection or for an upgrade, is read by this one parser.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/errors/errors.h"
#include "base/http/headers.h"

namespace velmar::http::internal {

// Collects the head and hands body bytes to *body.
class ResponseParser final : public boost::beast::http::basic_parser<false> {
 public:
  explicit ResponseParser(std::string* body) : body_(body) {}

  int status = 0;
  std::string reason;
  int version = 11;
  Headers headers;

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, string_view r, int v, error_code&) override {
    status = code;
    reason.assign(r.data(), r.size());
    version = v;
  }
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code&) override {
    headers.Add(std::string_view(name.data(), name.size()),
                std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view b, error_code&) override {
    body_->append(b.data(), b.size());
    return b.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view b, error_code&) override {
    body_->append(b.data(), b.size());
    return b.size();
  }
  void on_finish_impl(error_code&) override {}

  std::string* body_;
};

// The error for what the parser refused: a HeaderTooLargeError past max_header_bytes, a wrapped
// ErrUnexpectedEOF for an answer cut short, "http: malformed answer: ..." otherwise.
Error ParseError(const boost::beast::error_code& ec, std::size_t max_header_bytes);

}  // namespace velmar::http::internal
