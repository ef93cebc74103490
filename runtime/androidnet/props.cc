#include "runtime/androidnet/props.h"

#include <array>

#include "base/proc/proc.h"
#include "base/text/ascii.h"

namespace velmar::androidnet {
namespace {

using std::string_view;

string_view Get(const Props& props, string_view name) {
  auto it = props.find(name);
  return it == props.end() ? string_view() : string_view(it->second);
}

bool EmulatorHardware(string_view hw) {
  constexpr std::array<string_view, 5> kNames = {"ranchu", "goldfish", "cutf_cvm", "vbox86",
                                                 "redroid"};
  for (string_view n : kNames) {
    if (hw == n) return true;
  }
  return false;
}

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

Props ParseProps(std::string_view out) {
  constexpr string_view kCut = "]: [";
  Props props;
  while (!out.empty()) {
    std::size_t end = out.find('\n');
    string_view line = out.substr(0, end);
    if (line.size() > kMaxPropLine) break;
    out.remove_prefix(end == string_view::npos ? out.size() : end + 1);
    line = text::TrimSpace(line);
    std::size_t cut = line.find(kCut);
    if (cut == string_view::npos) continue;
    string_view name = line.substr(0, cut);
    string_view value = line.substr(cut + kCut.size());
    if (!name.starts_with('[') || !value.ends_with(']')) continue;
    name.remove_prefix(1);
    value.remove_suffix(1);
    props.insert_or_assign(std::string(name), std::string(value));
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
  // Names sort, so any name with the prefix comes first at or after the prefix itself.
  auto it = props.lower_bound(string_view("ro.boot.redroid"));
  return it != props.end() && it->first.starts_with("ro.boot.redroid");
}

}  // namespace velmar::androidnet
