// A soft limit on the process's memory that can change while the process runs.
//
// The allocator keeps memory that the program has freed and reuses it later; on a small device
// that memory is better given back. While the process's resident memory (from /proc/self/statm)
// is above the limit, the checker returns the allocator's free memory to the system with
// malloc_trim(0). Below the limit, and without one, it also trims once after a burst: when the
// allocator's free memory has grown by kBurstFreeBytes since its lowest reading, as after a flood
// of tasks whose threads have ended. It never aborts the process and never refuses an
// allocation: a process that truly needs more than the limit keeps running above it.
//
// The environment variable VLM_MEMLIMIT_OVERRIDE_MB, read once when the process-wide limit is
// first used, overrides the limit that the agent sets: a decimal count of MiB, 0 meaning no
// limit. An unreadable value also means no limit (and a warning), because the agent does not set
// its own limit while the variable is present.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/errors/errors.h"
#include "base/log/log.h"

namespace velmar::memlimit {

// The environment variable that overrides the agent's limit.
inline constexpr std::string_view kOverrideEnv = "VLM_MEMLIMIT_OVERRIDE_MB";

// How often the process-wide checker compares the resident memory with the limit.
inline constexpr std::chrono::milliseconds kCheckPeriod{1000};

// The growth of the allocator's free memory that counts as the end of a burst.
inline constexpr int64_t kBurstFreeBytes = int64_t{2} << 20;

// The resident bytes of a /proc/self/statm text (its second field, in pages of page_size bytes).
Result<int64_t> ParseStatm(std::string_view text, int64_t page_size);

// The limit in bytes of an override value: a decimal count of MiB (at most 2^40 MiB count),
// 0 meaning no limit. Anything else gives "memlimit: invalid VLM_MEMLIMIT_OVERRIDE_MB ...".
Result<int64_t> ParseOverride(std::string_view text);

// The process's resident bytes from /proc/self/statm; -1 when they cannot be read.
int64_t ReadResidentBytes();

// The bytes the allocator holds free, in every arena (mallinfo2's fordblks).
int64_t FreeHeapBytes();

// Caps the allocator at two arenas. Each thread that allocates otherwise gets one of up to eight
// per processor, and each keeps what its threads freed; the agent's threads allocate little.
// Called first thing in main, before any thread starts.
void FewerArenas();

// Reads an environment variable; empty when unset.
using Getenv = std::function<std::string(std::string_view name)>;

struct Options {
  // The resident bytes; negative when unknown (no trim then). Empty: ReadResidentBytes.
  std::function<int64_t()> resident;
  // Gives free memory back to the system. Empty: malloc_trim(0).
  std::function<void()> trim;
  // The allocator's free bytes, negative when unknown. Empty: no trim after bursts (the
  // process-wide controller uses FreeHeapBytes), and the checker idles without a limit.
  std::function<int64_t()> free_heap;
  // Where the override is looked up, once, at construction. Empty: the process environment.
  Getenv getenv;
  // Where an unreadable override is reported. Empty: the process-wide default logger.
  std::optional<log::Logger> log;
  // Starts the checker (every kCheckPeriod) as soon as a limit is in effect.
  bool auto_start = false;
};

// One limit and its checker. The process uses the one instance that Process() gives; tests
// build their own with injected readings and call CheckNow.
class Controller {
 public:
  explicit Controller(Options o = {});
  // Stops the checker thread when one was started.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Sets the agent's limit in bytes; 0 or less removes it. An override, when present, keeps
  // deciding the effective limit. Returns at once: a running check is not waited for.
  void SetLimit(int64_t bytes);

  // The effective limit in bytes (the override when present, else the agent's); 0 is none.
  int64_t Limit() const;
  // The limit that the agent set last.
  int64_t AgentLimit() const;
  // True when the override decides the limit.
  bool Overridden() const;

  // One check: when a limit is set and the resident bytes are above it, or when the free memory
  // grew by kBurstFreeBytes since its lowest reading after the last trim, trims. Gives whether
  // it trimmed. Checks never overlap.
  bool CheckNow();

  // Starts the background checker, which checks every period while a limit is set and at once
  // when the limit changes. Does nothing when it runs already or was stopped for good.
  void StartChecker(std::chrono::nanoseconds period = kCheckPeriod);
  // Stops the checker and waits for it; it is not started again afterwards.
  void StopChecker();

  // Counts for the status and for tests.
  struct Stats {
    uint64_t checks = 0;
    uint64_t trims = 0;
    int64_t last_resident = -1;
  };
  Stats GetStats() const;

 private:
  void Loop(const std::stop_token& stop, std::chrono::nanoseconds period);
  void StartLocked(std::chrono::nanoseconds period);
  int64_t EffectiveLocked() const;

  const std::function<int64_t()> resident_;
  const std::function<void()> trim_;
  const std::function<int64_t()> free_heap_;
  const bool auto_start_;
  std::optional<int64_t> override_;

  mutable std::mutex mu_;  // guards the fields below; never held during a check
  std::condition_variable_any cv_;
  int64_t agent_limit_ = 0;
  bool changed_ = false;  // the limit changed since the checker last looked
  bool stopped_ = false;
  Stats stats_;
  std::jthread checker_;
  int owner_pid_ = 0;  // the process that started the checker

  std::mutex check_mu_;    // serialises CheckNow; guards low_free_
  int64_t low_free_ = -1;  // the lowest free reading since the last trim
};

// The process-wide controller: created on first use with the process environment, never
// destroyed. Its checker starts at once (it trims after bursts with or without a limit) and is
// stopped when the process exits.
Controller& Process();

}  // namespace velmar::memlimit
