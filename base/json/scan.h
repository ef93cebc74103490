// simdjson's structural scan (its stage 1) behind an interface of our own. The scan belongs to
// simdjson's internal interface, which may change in any release; scan.cc is the only file that
// touches it, and it refuses to build against any simdjson but the one it was written for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace velmar::json::detail {

// Readable bytes the scan needs after the input (simdjson reads whole blocks).
inline constexpr size_t kScanPadding = 64;
// The largest input the scan takes.
inline constexpr size_t kMaxScanInput = 0xFFFFFFFF - kScanPadding;

// Why a scan failed; the scan gives no position, the caller finds it.
enum class ScanFault { kNone, kEmpty, kUTF8, kControlChar, kUnclosedString, kOther };

// The index of every structural character and scalar start of an input. Not thread-safe.
class Scanner {
 public:
  Scanner();
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Makes room for inputs of up to capacity bytes; kOther when memory runs out.
  ScanFault Reserve(size_t capacity, size_t max_depth);
  // The largest input Scan takes without a Reserve; 0 before the first.
  size_t Capacity() const;
  // The memory the scanner holds.
  size_t Bytes() const;
  // Gives the memory back; Capacity() is 0 after.
  void Release();

  // Scans buf[0, len), followed by kScanPadding readable bytes; len <= Capacity().
  ScanFault Scan(const char* buf, size_t len);
  // After a successful Scan: the token starts, with room for one more entry after the last.
  uint32_t* Indexes();
  uint32_t Count() const;
  // The text of the scan's error code, for kOther.
  const char* FaultText() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmar::json::detail
