#include "base/http/upgrade.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <utility>

#include "base/errors/errors.h"
#include "base/http/parser.h"

namespace velmar::http {

UpgradeReader::UpgradeReader(std::size_t max_head_bytes)
    : max_head_bytes_(max_head_bytes), p_(std::make_unique<internal::ResponseParser>(&body_)) {
  p_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(max_head_bytes, UINT32_MAX)));
}

UpgradeReader::~UpgradeReader() = default;

Result<bool> UpgradeReader::Feed(std::span<const std::uint8_t> bytes) {
  in_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The parser takes nothing until the whole head is there, then exactly the head: what it
  // leaves is the new protocol's.
  boost::beast::error_code ec;
  std::size_t used = p_->put(boost::asio::const_buffer(in_.data(), in_.size()), ec);
  in_.erase(0, used);
  if (ec && ec != boost::beast::http::error::need_more) {
    return Fail(internal::ParseError(ec, max_head_bytes_));
  }
  if (p_->is_header_done()) {
    // The parser takes any three digits; a status below 100 is no HTTP answer.
    if (p_->status < 100) {
      return Fail(errors::Errorf("http: malformed answer: status {:03}", p_->status));
    }
    return true;
  }
  if (in_.size() > max_head_bytes_) {
    return Fail(internal::ParseError(boost::beast::http::error::header_limit, max_head_bytes_));
  }
  return false;
}

UpgradeAnswer UpgradeReader::Take() {
  UpgradeAnswer a;
  a.status = p_->status;
  a.reason = std::move(p_->reason);
  a.headers = std::move(p_->headers);
  a.rest.assign(in_.begin(), in_.end());
  in_.clear();
  return a;
}

}  // namespace velmar::http
