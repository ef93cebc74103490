// The status file writer: the status record the agent keeps, the blocked-download note, the
// writes of status.json and the ticker that rewrites it (and saves the traffic counters).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/ctx/ctx.h"
#include "base/log/log.h"
#include "runtime/agent/agent.h"

namespace velmar::agent::detail {

class StatusWriter {
 public:
  struct Options {
    std::string path;                           // the status file
    std::shared_ptr<const clock::Clock> clock;  // updated_unix_ms and the ticker; null: system
    log::Logger log;
    // Fills the values taken fresh at each write (tasks, results, traffic, limitation, upgrade
    // report); called with the status-file lock held, never with the status lock.
    std::function<void(Status&)> live;
  };

  // first: the record before any change (version, platform, phase "starting").
  StatusWriter(Options o, Status first);
  StatusWriter(const StatusWriter&) = delete;
  StatusWriter& operator=(const StatusWriter&) = delete;

  // Changes the kept record; nothing is written.
  void Update(const std::function<void(Status&)>& change);
  // Sets the phase and writes the file.
  void Phase(std::string_view name);
  // The kept record with the fresh values and the time of now.
  Status Snapshot();
  // Writes the file; a failure is logged at DEBUG only, since the next tick writes again.
  void Write();

  // The note of a blocked release download: shown as last_error until replaced or cleared.
  // Clearing removes only the note itself, not an error written since. Writes when the
  // record changed.
  void SetNote(const std::string& note);
  // A welcome: connected to gateway_id, phase "connected", last_error back to the note.
  void Connected(const std::string& gateway_id);

  // Until c ends: writes the file every `every` and calls save every save_every, on the clock.
  void Ticker(const ctx::Context& c, Duration every, Duration save_every,
              const std::function<void()>& save);

 private:
  Options o_;
  std::mutex w_mu_;  // the status-file lock (order: README.md)
  std::mutex mu_;    // the status lock
  Status st_;
  std::string note_;
};

}  // namespace velmar::agent::detail
