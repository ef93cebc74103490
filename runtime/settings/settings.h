// The node owner's settings: the settings file agent.conf (KEY=VALUE lines, # comments,
// optional quotes) and environment variables of the same names, a non-empty environment value
// winning over the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/log/log.h"
#include "proto/messages.h"
#include "proto/vocab.h"

namespace velmar::settings {

// Build-time defaults of the center's URL (https) and the default gateway URL (wss, path
// "/v1/ws").
std::string DefaultCenterURL();
std::string DefaultFallbackURL();

struct Settings {
  // The install token. A secret: it belongs in the registration request and nowhere else.
  std::string token;
  // An https URL without trailing "/".
  std::string center_url = DefaultCenterURL();
  // A wss URL.
  std::string fallback_url = DefaultFallbackURL();
  // Path of a PEM file of extra roots for the center and the gateways.
  std::string extra_ca_file;
  // "stable" or "beta".
  std::string channel = "stable";
  // 0 wherever a number is "not set by the owner": the consumers fill in theirs.
  int32_t max_concurrency = 0;
  int64_t traffic_day_mb = 0;
  int64_t traffic_month_mb = 0;
  // Absent allows every kind; present allows only those listed (an empty list allows none).
  std::optional<std::vector<proto::Kind>> allowed_kinds;
  std::vector<proto::TimeWindow> active_windows;
  // Minutes east of UTC; absent means the host's offset applies.
  std::optional<int> utc_offset_min;
  int32_t mem_limit_mb = 0;
  std::chrono::nanoseconds clock_wait = std::chrono::seconds(600);
  std::chrono::nanoseconds upgrade_health = std::chrono::seconds(120);
  // A level name, optionally shifted by a signed offset ("warn+2").
  log::Level log_level = log::Level::kInfo;
  // Unknown keys and kinds: not errors, logged by the agent when it starts.
  std::vector<std::string> warnings;
};

// Reads an environment variable; empty when unset.
using Getenv = std::function<std::string(std::string_view name)>;

// The settings from the file at path (empty: no file; a missing file is no error) and the
// environment. Gives either whole settings or the first refusal, "settings: %s=%q: %s" for a
// value or "settings: %s:%d: want KEY=VALUE" for a line.
Result<Settings> Load(const std::string& path, const Getenv& getenv);

// "HH:MM-HH:MM" windows separated by ","; an end before the start wraps past midnight and
// 00:00-24:00 is the whole day (stored as start 0, end 0).
Result<std::vector<proto::TimeWindow>> ParseWindows(std::string_view text);

// "+HHMM" or "+HH:MM" (or "-"), from -12:00 to +14:00, in minutes.
Result<int> ParseOffset(std::string_view text);

}  // namespace velmar::settings
