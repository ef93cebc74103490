// Unexpected faults at the three places where the task manager calls code it does not control
// (the runner's check, the run of a task, the traffic estimate): what escaped, and where.
#pragma once

#include <string>

namespace velmar::tasks::detail {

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

}  // namespace velmar::tasks::detail
