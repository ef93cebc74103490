#include "base/fault/fault.h"

#include <backtrace.h>  // gcc's libbacktrace: reads the debug information of the executable
#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>
#include <typeinfo>

namespace velmar::fault {

namespace {

constexpr int kMaxFrames = 64;

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

std::string CurrentType() {
  const std::type_info* t = abi::__cxa_current_exception_type();
  return t ? Demangle(t->name()) : std::string("unknown");
}

std::string CurrentValue() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "exception of type " + CurrentType();
  }
}

void IgnoreError(void*, const char*, int) {}

// One state for the whole process: libbacktrace never frees what it parsed, so a state per
// thread would grow with every thread that ever logged a fault.
backtrace_state* State() {
  static backtrace_state* const state =
      backtrace_create_state(nullptr, /*threaded=*/1, IgnoreError, nullptr);
  return state;
}

struct Frames {
  std::string text;
  int n = 0;
};

int AddFrame(void* data, uintptr_t pc, const char* file, int line, const char* function) {
  auto* f = static_cast<Frames*>(data);
  if (pc == static_cast<uintptr_t>(-1)) return 1;  // past the outermost frame
  fmt::format_to(std::back_inserter(f->text), "{:2}# {} at {}:{} [0x{:x}]\n", f->n,
                 function ? Demangle(function) : std::string("??"), file ? file : "??", line, pc);
  return ++f->n >= kMaxFrames ? 1 : 0;
}

std::string StackTrace() {
  Frames f;
  if (backtrace_state* s = State()) backtrace_full(s, /*skip=*/1, AddFrame, IgnoreError, &f);
  return f.text;
}

}  // namespace

Fault CurrentFault() noexcept {
  Fault f;
  try {
    f.type = CurrentType();
    f.value = CurrentValue();
    f.stack = StackTrace();
  } catch (...) {
    // Out of memory while describing the fault: keep what was gathered.
    if (f.value.empty()) f.value = "unknown fault";
  }
  return f;
}

}  // namespace velmar::fault
