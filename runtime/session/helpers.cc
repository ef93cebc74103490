/*
 * Checks and converts what passes between the session and the gateway's frames. Outgoing, fitHello
 * trims a hello until its encoded frame is below kHelloLimit. Incoming, checkIssuer and
 * plausibleServerTime judge a challenge before it is signed, decodeTask and remoteError turn
 * received payloads into values whose identifiers or texts are limited in length, and two
 * functions bound the heartbeat times. They keep no state between calls; fitHello and decodeTask
 * report to the logger that the caller passes in.
 */
#include <fmt/format.h>

#include <algorithm>

#include "proto/signing.h"
#include "runtime/session/internal.h"
#include "runtime/sysinfo/sysinfo.h"

namespace velmar::session {
namespace {

// Encodes as the hello frame would go out; ErrFrameTooLarge counts as not fitting.
velmar::Result<bool> Fits(const proto::Hello& h) {
  velmar::Result<std::string> f = proto::Encode(proto::kFrameHello, 1, h);
  if (!f) {
    if (errors::Is(f.error(), proto::ErrFrameTooLarge)) return false;
    return Fail(f.error());
  }
  // Strictly below: a frame of exactly kHelloLimit bytes does not fit.
  return f->size() < kHelloLimit;
}

bool IDChars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '-' || ch == '_';
  });
}

// Only the identifiers, for a payload that does not decode as a whole task.
struct TaskIDs {
  std::string task_id;
  std::string test_id;
  proto::Kind kind;
  std::string ref;
};

// The pointer is not read; its type picks this overload for TaskIDs.
auto JSONFields(const TaskIDs*) {
  return std::tuple{json::Field("task_id", &TaskIDs::task_id),
                    json::Field("test_id", &TaskIDs::test_id), json::Field("kind", &TaskIDs::kind),
                    json::Field("ref", &TaskIDs::ref)};
}

}  // namespace

std::string_view cut(std::string_view text, std::size_t n) { return tasks::CutUTF8(text, n); }

std::pair<proto::Hello, Error> fitHello(proto::Hello hello, const log::Logger& log) {
  velmar::Result<bool> fits = Fits(hello);
  if (!fits) return {std::move(hello), fits.error()};
  if (*fits) return {std::move(hello), Error()};

  // The ids come out first, to learn whether leaving some of them out can be enough at all.
  std::vector<std::string> ids = std::move(hello.buffered_tasks);
  hello.buffered_tasks.clear();
  const std::size_t n = ids.size();
  fits = Fits(hello);
  if (!fits) return {std::move(hello), fits.error()};
  if (*fits) {
    // The first lo ids fit and the first hi do not; both ends have just been tested. The gap
    // halves until it is 1, so 256 ids take 8 encodings.
    std::size_t lo = 0, hi = n;
    while (hi - lo >= 2) {
      const std::size_t mid = (lo + hi) / 2;
      hello.buffered_tasks.assign(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(mid));
      fits = Fits(hello);
      if (!fits) return {std::move(hello), fits.error()};
      (*fits ? lo : hi) = mid;
    }
    // The last length tried may have been one that did not fit, so the list is set again from lo.
    hello.buffered_tasks.assign(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(lo));
    log.Info("hello would be too large, listing fewer buffered_tasks", "listed", lo, "buffered", n);
    return {std::move(hello), Error()};
  }
  if (hello.last_upgrade) {
    log.Warn("hello without buffered_tasks is still too large, dropping last_upgrade",
             "buffered_tasks", n, "limit", kHelloLimit);
    hello.last_upgrade.reset();
    fits = Fits(hello);
    if (!fits) return {std::move(hello), fits.error()};
    if (*fits) return {std::move(hello), Error()};
  }
  return {std::move(hello), errors::Errorf("session: hello does not fit in {} bytes", kHelloLimit)};
}

Error checkIssuer(const Config& cfg, std::string_view nonce) {
  std::optional<std::string> gw = proto::ParseNonce(nonce);
  if (!gw) {
    return errors::New(
        "session: invalid challenge: the nonce is not in the protocol's format; not signing");
  }
  // In fallback any listed gateway will do, and an empty list accepts none. Otherwise the nonce
  // must name gateway_id itself.
  if (cfg.fallback) {
    if (std::find(cfg.known_gateways.begin(), cfg.known_gateways.end(), *gw) ==
        cfg.known_gateways.end()) {
      return errors::Errorf(
          "session: challenge of gateway {:?}, which the gateway list does not name; not signing",
          *gw);
    }
    return {};
  }
  if (*gw != cfg.gateway_id) {
    return errors::Errorf(
        "session: challenge of gateway {:?}, not of {:?}, the gateway dialed; not signing", *gw,
        cfg.gateway_id);
  }
  return {};
}

bool plausibleServerTime(int64_t unix_ms) {
  using namespace std::chrono;
  // The hundred years are calendar years, so a floor of 2026-12-01 00:00 gives 2126-12-01 00:00 as
  // the last moment let through. The time of day is split off for this and added back below.
  const sys_days floor_day = floor<days>(sysinfo::TimeFloor);
  const year_month_day ymd(floor_day);
  const sys_days last_day{ymd + years(100)};
  const milliseconds t(unix_ms);
  const milliseconds first = duration_cast<milliseconds>(sysinfo::TimeFloor.time_since_epoch());
  const milliseconds last =
      duration_cast<milliseconds>((last_day + (sysinfo::TimeFloor - floor_day)).time_since_epoch());
  return t >= first && t <= last;
}

std::chrono::seconds heartbeatInterval(long seconds) {
  if (seconds <= 0) return std::chrono::seconds(25);
  return std::chrono::seconds(std::min(seconds, 300L));
}

std::chrono::seconds pingTimeout(std::chrono::seconds period) {
  return std::clamp(period, std::chrono::seconds(5), std::chrono::seconds(10));
}

std::optional<proto::Task> decodeTask(const proto::Frame& frame, const log::Logger& log) {
  proto::Task task;
  Error decode_err = proto::Payload(frame.t, frame.d, task);
  if (decode_err) {
    // One bad field, such as a text where a number belongs, fails the whole decode. The ids are
    // then read alone into a new task, so nothing half decoded stays; if this fails too, the check
    // of task_id decides.
    TaskIDs ids;
    (void)proto::Payload(frame.t, frame.d, ids);
    task = proto::Task{.task_id = std::move(ids.task_id),
                       .test_id = std::move(ids.test_id),
                       .kind = std::move(ids.kind),
                       .ref = std::move(ids.ref)};
  }
  if (!proto::ValidID(task.task_id)) {
    log.Warn("task frame without a usable task_id dropped", "task_id_bytes", task.task_id.size(),
             "err", decode_err ? decode_err.Message() : std::string());
    return std::nullopt;
  }
  if (decode_err) log.Warn("malformed task payload", "task", task.task_id, "err", decode_err);
  bool emptied = false;
  if (!task.test_id.empty() && (task.test_id.size() > 64 || !IDChars(task.test_id))) {
    task.test_id.clear();
    emptied = true;
  }
  if (task.ref.size() > 64) {
    task.ref.clear();
    emptied = true;
  }
  if (task.kind.value.size() > 32) {
    task.kind.value.clear();
    emptied = true;
  }
  if (emptied) {
    log.Warn("task with oversized or invalid identifiers, refusing it", "task", task.task_id);
    // The task keeps its task_id and is still returned, but without parameters.
    task.params = json::Raw{};
  }
  return task;
}

Error remoteError(const proto::Frame& frame) {
  proto::ErrorFrame ef;
  // A payload that fails to decode may have filled some fields; the error is then reported with
  // both texts empty.
  if (proto::Payload(frame.t, frame.d, ef)) ef = proto::ErrorFrame{};
  RemoteError re{std::string(cut(ef.code.value, kMaxRemoteCode)),
                 std::string(cut(ef.message, kMaxRemoteMessage))};
  // Built before re is moved from.
  std::string text = fmt::format("gateway error {}: {}", re.code, re.message);
  return errors::Typed(std::move(re), std::move(text));
}

}  // namespace velmar::session
