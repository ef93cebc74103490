/*
 * Getprop's output becomes a list of places in one kept string, and a short series of lookups in
 * that list decides whether the system is an emulator. ReadProps passes the tool's path to
 * ReadPropsFrom, which runs it and hands the output to ParseProps; Emulator then works on the
 * finished list. The views that Find returns point into the list's own text, so they must not
 * outlive it.
 */
#include "runtime/androidnet/props.h"

#include <array>

#include "base/proc/proc.h"
#include "base/text/ascii.h"

namespace velmar::androidnet {
namespace {

using std::string_view;

// A missing property reads as empty.
string_view Get(const Props& props, string_view name) { return props.Find(name).value_or(""); }

// The whole name must match, case included: "ranchu" passes, "Ranchu" does not.
bool EmulatorHardware(string_view hw) {
  constexpr std::array<string_view, 5> kNames = {"ranchu", "goldfish", "cutf_cvm", "vbox86",
                                                 "redroid"};
  for (string_view n : kNames) {
    if (hw == n) return true;
  }
  return false;
}

// For "default, emulator" the first part fails, the text through the comma is dropped, and "
// emulator" matches once trimmed. With no comma left, substr takes the rest, so the last part is
// still compared before the answer is false.
bool HasPart(string_view list, string_view want) {
  for (;;) {
    std::size_t comma = list.find(',');
    if (text::TrimSpace(list.substr(0, comma)) == want) return true;
    if (comma == string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

Result<Props> ReadProps(const ctx::Context& c) { return ReadPropsFrom(c, "/system/bin/getprop"); }

Result<Props> ReadPropsFrom(const ctx::Context& c, const std::string& path) {
  Result<std::string> out =
      proc::Run(c, path, {}, {"PATH=/system/bin"}, kGetpropLimit, kMaxPropsOutput);
  if (!out) return Fail(out.error());
  return ParseProps(*out);
}

Props::Props(std::initializer_list<std::pair<string_view, string_view>> pairs) {
  for (const auto& [name, value] : pairs) {
    // The place is taken before the append moves the end: {"a", "1"}, {"b", "22"} gives "a1b22",
    // with the second name at 2 and its value at 3.
    auto at = static_cast<std::uint32_t>(text_.size());
    text_.append(name).append(value);
    entries_.push_back({at, static_cast<std::uint32_t>(name.size()),
                        at + static_cast<std::uint32_t>(name.size()),
                        static_cast<std::uint32_t>(value.size())});
  }
}

std::optional<string_view> Props::Find(string_view name) const {
  // Searching from the back makes the latest of repeated names win, in agreement with ToMap.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (Name(*it) == name) return Value(*it);
  }
  return std::nullopt;
}

bool Props::AnyNameStartsWith(string_view prefix) const {
  for (const Entry& e : entries_) {
    if (Name(e).starts_with(prefix)) return true;
  }
  return false;
}

std::map<std::string, std::string> Props::ToMap() const {
  std::map<std::string, std::string> out;
  for (const Entry& e : entries_) out.insert_or_assign(std::string(Name(e)), std::string(Value(e)));
  return out;
}

Props ParseProps(std::string_view out) {
  constexpr string_view kCut = "]: [";
  Props props;
  // Places are kept in 32 bits; getprop's output is capped far below that.
  if (out.size() > UINT32_MAX) out = out.substr(0, UINT32_MAX);
  props.text_.assign(out);
  string_view rest = props.text_;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    string_view line = rest.substr(0, end);
    // Measured before trimming, so a trailing CR counts towards the limit. Entries already read
    // are kept.
    if (line.size() > kMaxPropLine) break;
    rest.remove_prefix(end == string_view::npos ? rest.size() : end + 1);
    line = text::TrimSpace(line);
    std::size_t cut = line.find(kCut);
    if (cut == string_view::npos) continue;
    string_view name = line.substr(0, cut);
    string_view value = line.substr(cut + kCut.size());
    if (!name.starts_with('[') || !value.ends_with(']')) continue;
    auto at = [&](string_view s) {
      return static_cast<std::uint32_t>(s.data() - props.text_.data());
    };
    // The name view still has its "[" and the value view its "]". For "[ab]: [1]" the name is
    // stored at 1 with length 2, the value at 7 with length 1.
    props.entries_.push_back({at(name) + 1, static_cast<std::uint32_t>(name.size() - 1), at(value),
                              static_cast<std::uint32_t>(value.size() - 1)});
  }
  return props;
}

bool Emulator(const Props& props) {
  if (Get(props, "ro.kernel.qemu") == "1" || Get(props, "ro.boot.qemu") == "1") return true;
  if (EmulatorHardware(Get(props, "ro.hardware"))) return true;
  if (EmulatorHardware(Get(props, "ro.boot.hardware"))) return true;
  string_view model = Get(props, "ro.product.model");
  if (model.starts_with("sdk_gphone") || model.starts_with("Android SDK built for")) return true;
  if (text::EqualFold(Get(props, "ro.product.manufacturer"), "Genymotion")) return true;
  if (HasPart(Get(props, "ro.build.characteristics"), "emulator")) return true;
  return props.AnyNameStartsWith("ro.boot.redroid");
}

}  // namespace velmar::androidnet
