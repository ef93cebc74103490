// Keeping CAP_NET_RAW for a re-executed process: a capability that is only permitted does not
// reach a new process image, so before the hand-over to an installed upgrade it is made
// effective, inheritable and ambient.
#pragma once

#include <string_view>

#include "base/errors/errors.h"

namespace velmar::cmd {

// The errno of a failed capability call, reached with errors::As<CapCallError>.
struct CapCallError {
  int code = 0;
};
// "cmd: <op>: <system text>" carrying a CapCallError.
Error CapErr(std::string_view op, int code);

// What keepNetRawAcrossExec needs of the system, so that tests can see which calls it makes.
class CapSystem {
 public:
  struct NetRaw {
    bool permitted = false;
    bool effective = false;
    bool inheritable = false;
  };
  virtual ~CapSystem() = default;
  // The calling thread's sets as far as CAP_NET_RAW goes.
  virtual Result<NetRaw> Get() = 0;
  // 1 when CAP_NET_RAW is ambient, 0 when not, -1 when the kernel cannot tell.
  virtual int AmbientIsSet() = 0;
  // Adds CAP_NET_RAW to the effective and inheritable sets of every thread; an error carrying
  // EOPNOTSUPP when that cannot be done for every thread at once.
  virtual Error AddAllThreads() = 0;
  // The same for the calling thread alone.
  virtual Error AddThisThread() = 0;
  // Raises CAP_NET_RAW in the ambient set of every thread, or of the calling thread.
  virtual Error RaiseAmbientAllThreads() = 0;
  virtual Error RaiseAmbientThisThread() = 0;
};

// The system's capability calls (libcap). Every thread: the run command calls this before it
// starts any thread, and where more than one thread exists the all-threads calls give
// EOPNOTSUPP, so only the calling thread, which then performs the hand-over, is changed.
CapSystem& SystemCaps();

// Makes CAP_NET_RAW effective, inheritable and ambient when it is permitted; nothing when it is
// not permitted or already effective and ambient. The system error of the failing call.
Error KeepNetRawAcrossExec(CapSystem& sys);
inline Error KeepNetRawAcrossExec() { return KeepNetRawAcrossExec(SystemCaps()); }

}  // namespace velmar::cmd
