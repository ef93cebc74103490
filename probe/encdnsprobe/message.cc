#include "probe/encdnsprobe/message.h"

namespace velmar::encdnsprobe {

Result<std::string> QName(const proto::EncQuery&) {
  return Fail(errors::New("encdnsprobe: not built yet"));
}

Result<Query> NewQuery(const proto::EncQuery&, std::uint16_t) {
  return Fail(errors::New("encdnsprobe: not built yet"));
}

Result<proto::EncDNSAnswer> Answer(std::span<const std::uint8_t>, const Query&, bool) {
  return Fail(errors::New("encdnsprobe: not built yet"));
}

Result<proto::EncDNSAnswer> AnswerJSON(std::string_view) {
  return Fail(errors::New("encdnsprobe: not built yet"));
}

std::string Printable(std::string_view, std::size_t) { return {}; }

std::string Escaped(std::string_view) { return {}; }

std::string NSID(std::span<const std::uint8_t>) { return {}; }

}  // namespace velmar::encdnsprobe
