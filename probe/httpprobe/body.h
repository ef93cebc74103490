// The HTTP probe's body measurement: a budgeted read that counts, hashes and keeps the head of
// the final response's body, the keyword matcher that runs over it while streaming, and the page
// title taken from the head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/errors.h"

namespace velmar::httpprobe {

// Bytes counted and hashed at most; one more byte beyond them only tells that the body went on.
inline constexpr std::int64_t kBodyBudget = 2'097'152;
// The largest single read of the body.
inline constexpr std::size_t kBodyReadBytes = 32'768;
// The start of the body kept for the title.
inline constexpr std::size_t kHeadBytes = 65'536;

// Reads the next bytes of a body into the buffer; 0 is the end of the body.
using BodyRead = std::function<Result<std::size_t>(std::span<std::uint8_t>)>;

// What a body read measured.
struct BodyStats {
  std::int64_t bytes = 0;            // counted, at most kBodyBudget
  bool truncated = false;            // the body went on beyond the counted bytes
  std::string sha256_hex;            // lower-case hex SHA-256 of the counted bytes
  std::string head;                  // the first kHeadBytes bytes at most, as read
  std::vector<std::string> matched;  // the keywords found, in the order given

  // The page title of head (see Title below).
  std::string Title() const;
};

// Reads the body through read within the budget (reads of at most kBodyReadBytes and never beyond
// the budget), hashing and counting the bytes and matching keywords as they come. When the budget
// is used up, done is called (once) and one more read of at least one byte decides truncated;
// that byte is not counted and an error of that read is ignored. A read error ends the read: the
// statistics of the bytes before it are returned with that error. done may be empty.
std::pair<BodyStats, Error> ReadBody(const BodyRead& read, const std::vector<std::string>& keywords,
                                     const std::function<void()>& done);

// Finds keywords (exact byte sequences, letter case counting) in a stream fed in chunks,
// including one that straddles two chunks.
class KeywordMatcher {
 public:
  explicit KeywordMatcher(std::vector<std::string> keywords);

  // The next chunk of the stream.
  void Feed(std::span<const std::uint8_t> bytes);
  void Feed(std::string_view bytes) {
    Feed({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  }

  // Every keyword found so far, in the order given; a keyword given twice is listed twice.
  std::vector<std::string> Found() const;

 private:
  std::vector<std::string> keywords_;
  std::vector<bool> found_;
  std::string tail_;      // the last keep_ bytes seen
  std::size_t keep_ = 0;  // the longest keyword's length minus one
  std::string seam_;      // tail_ and the start of the next chunk, reused between feeds
};

inline KeywordMatcher NewKeywordMatcher(std::vector<std::string> keywords) {
  return KeywordMatcher(std::move(keywords));
}

// The page title in head: the text between the first "<title" (ASCII letters of either case,
// attributes allowed), the ">" after it and the first "</title" after that; invalid UTF-8 replaced
// by U+FFFD, character references decoded, white space collapsed to single blanks and trimmed,
// cut to 256 code points. "" when there is none.
std::string Title(std::string_view head);

}  // namespace velmar::httpprobe
