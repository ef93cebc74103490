// File operations whose safety the agent's state files rely on: atomic replacement, appending
// without following links into someone else's file, bounded reads of regular files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace velmar::fsutil {

// Refusal of a path that is not a plain regular file of ours; tested by identity through
// wrapping ("%s: %w").
inline const Error& ErrNotRegular = errors::Sentinel("fsutil: not a regular file");

// The payload of a failed system call on a path, reached with errors::As<PathError>.
struct PathError {
  std::string op;
  std::string path;
  int code = 0;  // errno
};

// An error "<component>: <op> <path>: <system text>" carrying a PathError. component defaults
// to this one; other components reading files name themselves.
Error PathErr(std::string_view op, std::string_view path, int code,
              std::string_view component = "fsutil");

// True when err carries a PathError for a missing file (ENOENT).
bool IsNotExist(const Error& err);

// An owned file descriptor, closed when it goes out of scope.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.Release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // A destructor cannot report the close's error; callers that care call Close themselves.
  ~File() { errors::Ignore(Close()); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int Release();
  // Closes now; gives the error of close, none when nothing was open.
  Error Close();

 private:
  int fd_ = -1;
};

// Replaces path with data in one rename: readers see the whole old file or the whole new one.
// The final permission bits are exactly mode, whatever the umask. A symbolic link at path is
// replaced, not followed. On failure the old file is untouched and no temporary file remains.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// True when a status query of path (following symbolic links) succeeds.
bool Exists(const std::string& path);

// Opens path for appending, creating it with perm (subject to the umask) when missing. Refuses a
// symbolic link at the last element, and anything but a regular file with one link owned by the
// effective user ("%s: %w" with ErrNotRegular). Never blocks on a pipe or device.
Result<File> OpenAppend(const std::string& path, mode_t perm);

// Reads a regular file with one link (any owner) of at most max bytes; a larger file gives
// "%s: larger than %d bytes". Symbolic links at the last element are refused.
Result<std::string> ReadRegular(const std::string& path, int64_t max);

namespace detail {

// ReadRegular with a hook run once right after the open and before the file is checked.
Result<std::string> ReadRegular(const std::string& path, int64_t max,
                                const std::function<void()>& hook);

// The system calls WriteFileAtomic makes after creating its temporary file. Tests replace them
// to fail one step; they are process-wide and not synchronised, so only tests touch them.
struct WriteOps {
  ssize_t (*write)(int fd, const void* buf, size_t n);
  int (*fchmod)(int fd, mode_t mode);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
};
WriteOps& TestWriteOps();
void ResetWriteOps();

}  // namespace detail

}  // namespace velmar::fsutil
