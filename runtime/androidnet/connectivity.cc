#include "runtime/androidnet/connectivity.h"

#include <charconv>

#include "base/text/ascii.h"
#include "base/text/quote.h"

namespace velmar::androidnet {
namespace {

using std::string_view;

Error Unrecognized(string_view detail) { return errors::Errorf("{}: {}", ErrUnrecognized, detail); }

// The report's lines in order: a line ends at "\n" and loses a "\r" before it. A line longer than
// kMaxReportLine stops the reading; Failed() then tells so.
class Lines {
 public:
  explicit Lines(string_view text) : rest_(text) {}

  bool Next(string_view& line) {
    if (rest_.empty() || too_long_) return false;
    std::size_t end = rest_.find('\n');
    string_view l = rest_.substr(0, end);
    if (l.size() > kMaxReportLine) {
      too_long_ = true;
      return false;
    }
    rest_.remove_prefix(end == string_view::npos ? rest_.size() : end + 1);
    if (l.ends_with('\r')) l.remove_suffix(1);
    line = l;
    return true;
  }

  bool Failed() const { return too_long_; }

 private:
  string_view rest_;
  bool too_long_ = false;
};

const std::string kLineTooLong =
    "a line is longer than " + std::to_string(kMaxReportLine) + " bytes";

// The id of the "Active default network:" line.
Result<int64_t> DefaultID(string_view report) {
  constexpr string_view kKey = "Active default network:";
  Lines lines(report);
  for (string_view line; lines.Next(line);) {
    line = text::TrimSpace(line);
    if (!line.starts_with(kKey)) continue;
    string_view rest = text::TrimSpace(line.substr(kKey.size()));
    if (rest == "none") return Fail(ErrNoDefault);
    // from_chars takes a "-" but not the "+" that a signed decimal may carry.
    string_view digits = rest.starts_with('+') ? rest.substr(1) : rest;
    int64_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || id <= 0) {
      return Fail(Unrecognized("default network " + text::QuoteShort(rest)));
    }
    return id;
  }
  if (lines.Failed()) return Fail(Unrecognized(kLineTooLong));
  return Fail(Unrecognized("no \"Active default network\" line"));
}

// The text after "network{<id>}" on the first agent line whose first network marker is that.
std::optional<string_view> AgentText(string_view report, int64_t id) {
  const std::string key = "network{" + std::to_string(id) + "}";
  Lines lines(report);
  for (string_view line; lines.Next(line);) {
    std::size_t agent = line.find("NetworkAgentInfo{");
    if (agent == string_view::npos) continue;
    std::size_t net = line.find("network{", agent + std::string_view("NetworkAgentInfo{").size());
    if (net != string_view::npos && line.substr(net).starts_with(key)) {
      return line.substr(net + key.size());
    }
  }
  return std::nullopt;
}

struct Block {
  string_view inside;  // without the closing "}"
  string_view after;
};

// The block opened by marker (which ends in "{"), closed by the "}" that balances it.
std::optional<Block> FindBlock(string_view text, string_view marker) {
  std::size_t at = text.find(marker);
  if (at == string_view::npos) return std::nullopt;
  string_view body = text.substr(at + marker.size());
  int depth = 1;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '{') ++depth;
    if (body[i] == '}' && --depth == 0) return Block{body.substr(0, i), body.substr(i + 1)};
  }
  return std::nullopt;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The word after the first occurrence of key: leading blanks skipped, up to a blank, "}" or "]".
string_view WordAfter(string_view text, string_view key) {
  std::size_t at = text.find(key);
  if (at == string_view::npos) return {};
  string_view rest = text.substr(at + key.size());
  while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
  std::size_t end = 0;
  while (end < rest.size() && !IsBlank(rest[end]) && rest[end] != '}' && rest[end] != ']') ++end;
  return rest.substr(0, end);
}

std::vector<netip::Addr> DNSServers(string_view lp) {
  std::vector<netip::Addr> out;
  constexpr string_view kKey = "DnsAddresses: [";
  std::size_t at = lp.find(kKey);
  if (at == string_view::npos) return out;
  string_view rest = lp.substr(at + kKey.size());
  std::size_t close = rest.find(']');
  if (close == string_view::npos) return out;
  string_view list = rest.substr(0, close);
  for (;;) {
    std::size_t comma = list.find(',');
    string_view entry = text::TrimSpace(list.substr(0, comma));
    // Entries print as "host/address"; the host part is usually empty.
    if (std::size_t slash = entry.rfind('/'); slash != string_view::npos) {
      entry.remove_prefix(slash + 1);
    }
    if (Result<netip::Addr> a = netip::ParseAddr(entry)) out.push_back(*std::move(a));
    if (comma == string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

std::string Transport(string_view nc) {
  string_view word = WordAfter(nc, "Transports: ");
  string_view first = word.substr(0, word.find('|'));
  for (string_view rest = word;;) {
    std::size_t bar = rest.find('|');
    if (rest.substr(0, bar) == "VPN") return "other";
    if (bar == string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  if (first == "WIFI") return "wifi";
  if (first == "CELLULAR") return "cellular";
  if (first == "ETHERNET") return "ethernet";
  return "other";
}

}  // namespace

Result<Network> ParseConnectivity(std::string_view report) {
  Result<int64_t> id = DefaultID(report);
  if (!id) return Fail(id.error());
  std::optional<string_view> agent = AgentText(report, *id);
  if (!agent)
    return Fail(Unrecognized(fmt::format("no NetworkAgentInfo line for network {}", *id)));
  std::optional<Block> lp = FindBlock(*agent, "lp{");
  if (!lp) return Fail(Unrecognized("no link properties"));
  std::optional<Block> nc = FindBlock(lp->after, "nc{");
  if (!nc) return Fail(Unrecognized("no capabilities"));

  string_view props = lp->inside;
  if (props.starts_with('{')) props.remove_prefix(1);
  if (props.ends_with('}')) props.remove_suffix(1);
  // Stacked links (the CLAT interface of a NAT64 network) carry their own fields.
  props = props.substr(0, props.find("Stacked: ["));

  Network n;
  n.net_id = *id;
  n.interface = std::string(WordAfter(props, "InterfaceName: "));
  if (n.interface.empty()) return Fail(Unrecognized("no interface name"));
  n.transport = Transport(nc->inside);
  n.dns = DNSServers(props);
  if (string_view nat64 = WordAfter(props, "Nat64Prefix: "); !nat64.empty()) {
    Result<netip::Prefix> p = netip::ParsePrefix(nat64);
    if (!p) return Fail(Unrecognized("NAT64 prefix " + text::QuoteShort(nat64)));
    n.nat64 = *p;
  }
  n.use_private_dns = WordAfter(props, "UsePrivateDns: ") == "true";
  if (string_view name = WordAfter(props, "PrivateDnsServerName: "); name != "null") {
    n.private_dns = std::string(name);
  }
  return n;
}

}  // namespace velmar::androidnet
