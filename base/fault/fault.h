// Unexpected faults (an exception from a library, std::bad_alloc) at the boundaries that catch
// them (the task manager's calls of the runner and the traffic estimate, the executor): what
// escaped, and where, for the log.
#pragma once

#include <string>

namespace velmar::fault {

struct Fault {
  // The exception's own text (what() for a std::exception), the "panic" value of the logs.
  std::string value;
  // The exception's type, demangled.
  std::string type;
  // The handling thread's stack, one frame per line.
  std::string stack;
};

// Describes the exception being handled; call it only inside a catch block. Never throws.
Fault CurrentFault() noexcept;

}  // namespace velmar::fault
