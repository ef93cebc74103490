// The size-capped log file: when a write would take a file that already holds data past its
// limit, the file is moved aside to the same name with ".1" appended (replacing an earlier one)
// and a new file is started. At most the limit plus one earlier file of about the limit exist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "runtime/fsutil/fsutil.h"

namespace velmar::logfile {

// The limit the run command opens its log file with.
inline constexpr int64_t kRunLimit = 512 * 1024;

// What one write did: the bytes that reached the file and the error, like an output stream.
struct Written {
  size_t n = 0;
  Error err;
};

// Safe for use from many threads: each operation holds the writer's lock, so writes land whole
// and a move never cuts into one.
class Writer {
 public:
  // Creates the missing directories above path (mode 0755) and opens path for appending with
  // fsutil::OpenAppend (mode 0644: no symbolic link, only a regular file with one link of ours).
  static Result<std::unique_ptr<Writer>> Open(std::string path, int64_t max);

  Written Write(std::string_view bytes);

  // Closes the file; an error when it is closed already (a failed re-open after a move).
  Error Close();

  // The bytes the open file holds by the writer's count.
  int64_t Size() const;

 private:
  Writer(std::string path, int64_t max) : path_(std::move(path)), max_(max) {}
  Error OpenFile();

  mutable std::mutex mu_;
  std::string path_;
  int64_t max_;
  fsutil::File f_;
  int64_t size_ = 0;
};

}  // namespace velmar::logfile
