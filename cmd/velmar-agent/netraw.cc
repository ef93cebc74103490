/*
 * Gets CAP_NET_RAW into the sets that survive an exec, using libcap behind the CapSystem
 * interface. KeepNetRawAcrossExec reads the calling thread's sets first, adds the effective and
 * inheritable flags next and raises the ambient one last, because the kernel accepts an ambient
 * capability only while it is both permitted and inheritable. The all-threads calls do their work
 * only in a process of one thread; EOPNOTSUPP from the first of them moves the remaining steps to
 * the calling thread.
 */
#include "cmd/velmar-agent/netraw.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/capability.h>

#include <cerrno>
#include <system_error>

namespace velmar::cmd {
namespace {

// The number of threads of this process, 0 when it cannot be told.
int ThreadCount() {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return 0;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

class LibcapSystem : public CapSystem {
 public:
  Result<NetRaw> Get() override {
    cap_t caps = ::cap_get_proc();
    if (caps == nullptr) return Fail(CapErr("capget", errno));
    NetRaw out;
    cap_flag_value_t v = CAP_CLEAR;
    // A lookup that fails leaves its field false, so the capability counts as absent from that
    // set.
    if (::cap_get_flag(caps, CAP_NET_RAW, CAP_PERMITTED, &v) == 0) out.permitted = v == CAP_SET;
    if (::cap_get_flag(caps, CAP_NET_RAW, CAP_EFFECTIVE, &v) == 0) out.effective = v == CAP_SET;
    if (::cap_get_flag(caps, CAP_NET_RAW, CAP_INHERITABLE, &v) == 0) {
      out.inheritable = v == CAP_SET;
    }
    ::cap_free(caps);
    return out;
  }

  int AmbientIsSet() override { return ::cap_get_ambient(CAP_NET_RAW); }

  Error AddAllThreads() override {
    // A count of 0, when /proc could not be read, is refused just like 2 or more.
    if (ThreadCount() != 1) return CapErr("capset on every thread", EOPNOTSUPP);
    return AddThisThread();
  }

  Error AddThisThread() override {
    cap_t caps = ::cap_get_proc();
    if (caps == nullptr) return CapErr("capget", errno);
    cap_value_t raw[] = {CAP_NET_RAW};
    Error err;
    // The flags change only this copy of the current sets until cap_set_proc applies it, so other
    // capabilities keep their state.
    if (::cap_set_flag(caps, CAP_EFFECTIVE, 1, raw, CAP_SET) != 0 ||
        ::cap_set_flag(caps, CAP_INHERITABLE, 1, raw, CAP_SET) != 0 || ::cap_set_proc(caps) != 0) {
      err = CapErr("capset", errno);
    }
    ::cap_free(caps);
    return err;
  }

  Error RaiseAmbientAllThreads() override {
    if (ThreadCount() != 1) return CapErr("ambient raise on every thread", EOPNOTSUPP);
    return RaiseAmbientThisThread();
  }

  Error RaiseAmbientThisThread() override {
    if (::cap_set_ambient(CAP_NET_RAW, CAP_SET) != 0) return CapErr("ambient raise", errno);
    return {};
  }
};

bool IsNotSupported(const Error& err) {
  const CapCallError* e = errors::As<CapCallError>(err);
  return e != nullptr && e->code == EOPNOTSUPP;
}

}  // namespace

Error CapErr(std::string_view op, int code) {
  return errors::Typed(
      CapCallError{code},
      fmt::format("cmd: {}: {}", op, std::error_code(code, std::system_category()).message()));
}

CapSystem& SystemCaps() {
  static LibcapSystem sys;
  return sys;
}

Error KeepNetRawAcrossExec(CapSystem& sys) {
  Result<CapSystem::NetRaw> now = sys.Get();
  if (!now) return now.error();
  if (!now->permitted) return {};
  // An answer of -1 counts as not ambient, so the raise is still tried and reports its own error.
  bool ambient = sys.AmbientIsSet() == 1;
  if (ambient && now->effective) return {};
  Error err = sys.AddAllThreads();
  if (err && IsNotSupported(err)) {
    // A thread of C++ is its own system thread already: the calling thread stays the one that
    // carries the capability into the hand-over.
    if (Error e = sys.AddThisThread()) return e;
    if (!ambient) return sys.RaiseAmbientThisThread();
    return {};
  }
  if (err) return err;
  if (!ambient) return sys.RaiseAmbientAllThreads();
  return {};
}

}  // namespace velmar::cmd
