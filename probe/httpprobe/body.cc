#include "probe/httpprobe/body.h"

#include <algorithm>

#include "base/crypto/encoding.h"
#include "base/crypto/sha256.h"

namespace velmar::httpprobe {

std::string BodyStats::Title() const { return httpprobe::Title(head); }

std::pair<BodyStats, Error> ReadBody(const BodyRead& read, const std::vector<std::string>& keywords,
                                     const std::function<void()>& done) {
  BodyStats stats;
  crypto::SHA256 hash;
  KeywordMatcher matcher(keywords);
  std::vector<std::uint8_t> buf(kBodyReadBytes);
  Error err;
  while (true) {
    if (stats.bytes == kBodyBudget) {
      if (done) done();
      // One byte is enough to tell that the body goes on; an error here changes nothing that
      // was measured, so it is dropped.
      Result<std::size_t> more = read(std::span(buf).first(1));
      stats.truncated = more.has_value() && *more > 0;
      break;
    }
    std::size_t want =
        std::min<std::size_t>(kBodyReadBytes, static_cast<std::size_t>(kBodyBudget - stats.bytes));
    Result<std::size_t> got = read(std::span(buf).first(want));
    if (!got) {
      err = got.error();
      break;
    }
    if (*got == 0) break;
    std::span<const std::uint8_t> piece = std::span(buf).first(std::min(*got, want));
    stats.bytes += static_cast<std::int64_t>(piece.size());
    hash.Update(piece);
    if (stats.head.size() < kHeadBytes) {
      std::size_t keep = std::min(piece.size(), kHeadBytes - stats.head.size());
      stats.head.append(reinterpret_cast<const char*>(piece.data()), keep);
    }
    matcher.Feed(piece);
  }
  stats.sha256_hex = crypto::HexEncode(hash.Finish());
  stats.matched = matcher.Found();
  return {std::move(stats), err};
}

KeywordMatcher::KeywordMatcher(std::vector<std::string> keywords)
    : keywords_(std::move(keywords)), found_(keywords_.size(), false) {
  for (const std::string& k : keywords_) keep_ = std::max(keep_, k.size());
  keep_ = keep_ > 0 ? keep_ - 1 : 0;
}

void KeywordMatcher::Feed(std::span<const std::uint8_t> bytes) {
  if (keywords_.empty()) return;
  std::string_view chunk(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // A keyword that straddles the previous chunk and this one lies within the tail and the first
  // keep_ bytes of the chunk; one wholly inside the chunk is found in the chunk itself. So the
  // chunk is never copied.
  seam_.assign(tail_);
  seam_.append(chunk.substr(0, keep_));
  for (std::size_t i = 0; i < keywords_.size(); ++i) {
    if (found_[i]) continue;
    const std::string& k = keywords_[i];
    found_[i] = chunk.find(k) != std::string_view::npos || seam_.find(k) != std::string::npos;
  }
  if (chunk.size() >= keep_) {
    tail_.assign(chunk.substr(chunk.size() - keep_));
  } else {
    tail_.append(chunk);
    tail_.erase(0, tail_.size() - std::min(tail_.size(), keep_));
  }
}

std::vector<std::string> KeywordMatcher::Found() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < keywords_.size(); ++i) {
    if (found_[i]) out.push_back(keywords_[i]);
  }
  return out;
}

}  // namespace velmar::httpprobe
