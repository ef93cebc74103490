#include "runtime/logfile/logfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace velmar::logfile {
namespace {

// mkdir -p: every missing directory of dir, each with mode (before the umask).
Error MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fsutil::PathErr("mkdir", dir, ENOTDIR, "logfile");
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MakeDirs(dir.substr(0, slash), mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return fsutil::PathErr("mkdir", dir, errno, "logfile");
  }
  return {};
}

std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<std::unique_ptr<Writer>> Writer::Open(std::string path, int64_t max) {
  std::string dir = DirOf(path);
  if (Error err = MakeDirs(dir, 0755)) return Fail(err);
  std::unique_ptr<Writer> w(new Writer(std::move(path), max));
  if (Error err = w->OpenFile()) return Fail(err);
  return w;
}

Error Writer::OpenFile() {
  Result<fsutil::File> f = fsutil::OpenAppend(path_, 0644);
  if (!f) return f.error();
  struct stat st {};
  if (::fstat(f->fd(), &st) != 0) return fsutil::PathErr("stat", path_, errno, "logfile");
  f_ = std::move(*f);
  size_ = st.st_size;
  return {};
}

Written Writer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // A re-open that failed after a move left no file; a later write, however small, tries the
  // re-open again rather than writing into nothing.
  if (!f_.valid()) {
    if (Error err = OpenFile()) return {0, err};
  }
  if (size_ > 0 && size_ + static_cast<int64_t>(bytes.size()) > max_) {
    // Errors of the close and the move are left to the re-open: a file that could not be moved
    // is found again with its full size, so every later write retries the move.
    (void)f_.Close();
    (void)std::rename(path_.c_str(), (path_ + ".1").c_str());
    if (Error err = OpenFile()) return {0, err};
  }
  if (!f_.valid()) return {0, fsutil::PathErr("write", path_, EBADF, "logfile")};
  Written out;
  while (out.n < bytes.size()) {
    ssize_t n = ::write(f_.fd(), bytes.data() + out.n, bytes.size() - out.n);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.err = fsutil::PathErr("write", path_, errno, "logfile");
      break;
    }
    if (n == 0) {
      out.err = fsutil::PathErr("write", path_, EIO, "logfile");
      break;
    }
    out.n += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(out.n);
  return out;
}

Error Writer::Close() {
  std::lock_guard lock(mu_);
  if (!f_.valid()) return fsutil::PathErr("close", path_, EINVAL, "logfile");
  if (Error err = f_.Close()) return err;
  return {};
}

int64_t Writer::Size() const {
  std::lock_guard lock(mu_);
  return size_;
}

}  // namespace velmar::logfile
