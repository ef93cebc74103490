// The settings file agent.conf as the node's owner could write it. Besides memory errors it traps
// when accepted settings, written back as a settings file, do not read back the same, or when a
// refusal does not name its component.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/scratch_dir.h"
#include "runtime/settings/settings.h"

namespace velmar::settings {
namespace {

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

std::string Clock(long minutes) { return fmt::format("{:02}:{:02}", minutes / 60, minutes % 60); }

// The settings as a file that sets every value explicitly; quotes keep each value as it is.
std::string Render(const Settings& s) {
  std::string out;
  auto line = [&](std::string_view key, std::string_view value) {
    out += fmt::format("{}='{}'\n", key, value);
  };
  if (!s.token.empty()) line("VLM_TOKEN", s.token);
  line("VLM_CENTER", s.center_url);
  line("VLM_FALLBACK_URL", s.fallback_url);
  if (!s.extra_ca_file.empty()) line("VLM_EXTRA_CA", s.extra_ca_file);
  line("VLM_CHANNEL", s.channel);
  line("VLM_MAX_CONCURRENCY", std::to_string(s.max_concurrency));
  line("VLM_TRAFFIC_DAY_MB", std::to_string(s.traffic_day_mb));
  line("VLM_TRAFFIC_MONTH_MB", std::to_string(s.traffic_month_mb));
  if (s.allowed_kinds) {
    std::string kinds;
    for (const proto::Kind& k : *s.allowed_kinds) kinds += std::string(k.view()) + ",";
    // A list left empty by unknown kinds reads back empty from an empty item.
    line("VLM_ALLOWED_KINDS", kinds.empty() ? std::string(",") : kinds.substr(0, kinds.size() - 1));
  }
  if (!s.active_windows.empty()) {
    std::string windows;
    for (const proto::TimeWindow& w : s.active_windows) {
      if (!windows.empty()) windows += ",";
      windows += Clock(w.start_min) + "-" + (w.end_min == 0 ? "24:00" : Clock(w.end_min));
    }
    line("VLM_ACTIVE_HOURS", windows);
  }
  if (s.utc_offset_min) {
    int m = *s.utc_offset_min;
    line("VLM_TZ_OFFSET",
         fmt::format("{}{:02}{:02}", m < 0 ? '-' : '+', std::abs(m) / 60, std::abs(m) % 60));
  }
  line("VLM_MEM_LIMIT_MB", std::to_string(s.mem_limit_mb));
  line("VLM_CLOCK_WAIT_SEC",
       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(s.clock_wait).count()));
  line("VLM_UPGRADE_HEALTH_SEC",
       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(s.upgrade_health).count()));
  line("VLM_LOG_LEVEL", log::LevelText(s.log_level));
  return out;
}

bool Same(const Settings& a, const Settings& b) {
  return a.token == b.token && a.center_url == b.center_url && a.fallback_url == b.fallback_url &&
         a.extra_ca_file == b.extra_ca_file && a.channel == b.channel &&
         a.max_concurrency == b.max_concurrency && a.traffic_day_mb == b.traffic_day_mb &&
         a.traffic_month_mb == b.traffic_month_mb && a.allowed_kinds == b.allowed_kinds &&
         a.active_windows == b.active_windows && a.utc_offset_min == b.utc_offset_min &&
         a.mem_limit_mb == b.mem_limit_mb && a.clock_wait == b.clock_wait &&
         a.upgrade_health == b.upgrade_health && a.log_level == b.log_level;
}

void Check(std::string_view in) {
  const std::string path = fuzz::ScratchDir() + "/agent.conf";
  fuzz::WriteFile(path, in);
  Result<Settings> s = Load(path, Getenv());
  if (!s) {
    Require(s.error().Message().starts_with("settings: "));
    return;
  }
  const std::string again_path = fuzz::ScratchDir() + "/again.conf";
  fuzz::WriteFile(again_path, Render(*s));
  Result<Settings> again = Load(again_path, Getenv());
  Require(again.has_value() && Same(*s, *again));
}

}  // namespace
}  // namespace velmar::settings

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmar::settings::Check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
