#include "probe/httpprobe/body.h"

namespace velmar::httpprobe {

std::string BodyStats::Title() const { return httpprobe::Title(head); }

std::pair<BodyStats, Error> ReadBody(const BodyRead&, const std::vector<std::string>&,
                                     const std::function<void()>&) {
  return {BodyStats{}, Error()};
}

KeywordMatcher::KeywordMatcher(std::vector<std::string> keywords)
    : keywords_(std::move(keywords)), found_(keywords_.size(), false) {}

void KeywordMatcher::Feed(std::span<const std::uint8_t>) {}

std::vector<std::string> KeywordMatcher::Found() const { return {}; }

std::string Title(std::string_view) { return ""; }

}  // namespace velmar::httpprobe
