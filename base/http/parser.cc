/*
 * Maps a Beast parse error to the error that callers see: the header limit and a cut-short message
 * each get a kind that callers can test for, and other codes keep only Beast's message text.
 */
#include "base/http/parser.h"

#include <boost/beast/http/error.hpp>

#include "base/http/client.h"

namespace velmar::http::internal {

Error ParseError(const boost::beast::error_code& ec, std::size_t max_header_bytes) {
  if (ec == boost::beast::http::error::header_limit) {
    return errors::Typed(HeaderTooLargeError{max_header_bytes},
                         fmt::format("http: answer head exceeds {} bytes", max_header_bytes));
  }
  if (ec == boost::beast::http::error::partial_message) {
    return errors::Wrap(ErrUnexpectedEOF,
                        "http: connection closed inside the answer: unexpected EOF");
  }
  return errors::Errorf("http: malformed answer: {}", ec.message());
}

}  // namespace velmar::http::internal
