/*
 * Keeps one status record in memory and turns it into the status file. Changes go into st_ under
 * mu_; Write takes w_mu_, then has Snapshot copy the record under mu_, add the live values and
 * stamp the time. The locks are taken in that order, so nothing may call Write or Snapshot while
 * holding mu_.
 */
#include "runtime/agent/status_writer.h"

#include <algorithm>

#include "base/json/json.h"
#include "base/text/cut.h"
#include "runtime/fsutil/fsutil.h"

namespace velmar::agent {

namespace detail {

StatusWriter::StatusWriter(Options o, Status first) : o_(std::move(o)), st_(std::move(first)) {
  o_.clock = clock::OrSystem(std::move(o_.clock));
}

void StatusWriter::Update(const std::function<void(Status&)>& change) {
  std::lock_guard lock(mu_);
  // Runs under mu_, so change must not call back into this writer: the mutex is not recursive.
  change(st_);
}

void StatusWriter::Phase(std::string_view name) {
  Update([&](Status& st) { st.phase = std::string(name); });
  Write();
}

Status StatusWriter::Snapshot() {
  Status st;
  {
    std::lock_guard lock(mu_);
    st = st_;
  }
  if (o_.live) o_.live(st);
  st.updated_unix_ms = o_.clock->Now().UnixMillis();
  return st;
}

void StatusWriter::Write() {
  // Held over both the snapshot and the write, so that an older snapshot cannot replace a newer
  // file.
  std::lock_guard lock(w_mu_);
  Status st = Snapshot();
  if (Error err = WriteStatus(o_.path, st)) o_.log.Debug("cannot write status", "err", err);
}

void StatusWriter::SetNote(const std::string& note) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    const std::string old = note_;
    note_ = note;
    if (!note.empty()) {
      changed = st_.last_error != note;
      // If "A" is the note and an Update then sets last_error to "B", clearing the note leaves "B"
      // in place.
      st_.last_error = note;
    } else if (!old.empty() && st_.last_error == old) {
      // Only the note itself is cleared; an error written since then stays.
      st_.last_error.clear();
      changed = true;
    }
  }
  if (changed) Write();
}

void StatusWriter::Connected(const std::string& gateway_id) {
  std::lock_guard lock(mu_);
  st_.connected = true;
  st_.gateway_id = gateway_id;
  st_.phase = "connected";
  // Drops the error of an earlier connection but keeps a blocked download visible. The file
  // changes only at the next Write.
  st_.last_error = note_;
}

void StatusWriter::Ticker(const ctx::Context& c, Duration every, Duration save_every,
                          const std::function<void()>& save) {
  const clock::Clock& clk = *o_.clock;
  const clock::Time start = clk.Now();
  clock::Time next_status = start.Add(every);
  clock::Time next_save = start.Add(save_every);
  for (;;) {
    const clock::Time before = clk.Now();
    const Duration d = std::min(clock::Sub(next_status, before), clock::Sub(next_save, before));
    if (clk.Wait(c, d) || c.Done()) return;
    const clock::Time now = clk.Now();
    if (!clock::Before(now, next_status)) {
      Write();
      next_status = next_status.Add(every);
      // A late tick skips the missed ones: with a period of 10 s and a tick due at 10, running at
      // 12 gives 20 next, but running at 25 gives 35.
      if (!clock::Before(now, next_status)) next_status = now.Add(every);
    }
    if (!clock::Before(now, next_save)) {
      save();
      next_save = next_save.Add(save_every);
      if (!clock::Before(now, next_save)) next_save = now.Add(save_every);
    }
  }
}

}  // namespace detail

Error WriteStatus(const std::string& path, const Status& st) {
  Status bounded = st;
  // Shortens the copy only; resizing to the cut's length relies on the cut being a prefix of
  // last_error.
  bounded.last_error.resize(text::CutUTF8(st.last_error, kMaxLastErrorBytes).size());
  Result<std::string> data = json::EncodeIndented(bounded);
  if (!data) return data.error();
  return fsutil::WriteFileAtomic(path, *data, 0644);
}

Result<Status> ReadStatus(const std::string& path) {
  Result<std::string> data = fsutil::ReadRegular(path, kMaxStatusBytes);
  if (!data) return Fail(data.error());
  return ParseStatus(*data);
}

Result<Status> ParseStatus(std::string_view data) {
  Status st;
  if (Error err = json::Decode(data, st)) return Fail(err);
  return st;
}

}  // namespace velmar::agent
