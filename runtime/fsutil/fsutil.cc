/*
 * Replaces, appends to and reads files through raw descriptors that File owns. A replacement is
 * written to a temporary file beside the target, given its mode, synced, closed and only then
 * renamed, with these calls going through the process-wide table g_ops. Append and read open first
 * and then check the descriptor, so the file checked is the file used, even if the path changes
 * meanwhile. Failed system calls come back as PathError, refused files as errors around
 * ErrNotRegular.
 */
#include "runtime/fsutil/fsutil.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <system_error>
#include <utility>

namespace velmar::fsutil {

namespace {

constexpr detail::WriteOps kRealOps{::write, ::fchmod, ::fsync, ::close, ::rename};
// A mutable copy: tests overwrite its entries, and kRealOps stays intact for ResetWriteOps.
detail::WriteOps g_ops = kRealOps;

// An open that is retried when a signal interrupts it.
int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Loops because write may take only part of the data: if 4 of 10 bytes are taken, the next call
// gets the other 6. Empty data makes no call at all.
Error WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = g_ops.write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathErr("write", name, errno);
    }
    // No progress without an error would repeat forever, so it is reported as an I/O error.
    if (n == 0) return PathErr("write", name, EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Seeds from the kernel; the clock and the thread stand in when it cannot give bytes, since
// uniqueness comes from O_EXCL and unpredictability only spares retries.
uint64_t Seed() {
  uint64_t seed = 0;
  // GRND_NONBLOCK makes the call fail instead of waiting when the kernel's random pool is not
  // ready yet.
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
    seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<uint64_t>(::getpid()) << 32) ^ reinterpret_cast<uintptr_t>(&seed);
  }
  return seed;
}

std::string RandomSuffix() {
  // One generator per thread, seeded at its first use, needs no lock.
  thread_local std::mt19937_64 gen{Seed()};
  return std::to_string(static_cast<uint32_t>(gen()));
}

// Creates "<dir>/.<base>.tmp<random>" exclusively with owner-only permissions.
Result<std::pair<File, std::string>> CreateTemp(const std::string& dir, const std::string& base) {
  int last_errno = EEXIST;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    // Placed in the target's own directory because rename cannot cross filesystems. The test for a
    // trailing slash turns "/" into "/.name" rather than "//.name".
    std::string name = dir + (dir.ends_with("/") ? "." : "/.") + base + ".tmp" + RandomSuffix();
    int fd = OpenRetry(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{File(fd), std::move(name)};
    last_errno = errno;
    // Only a name already taken is worth another suffix; any other failure ends the search at
    // once.
    if (last_errno != EEXIST) break;
  }
  return Fail(PathErr("create temporary file in", dir, last_errno));
}

// Asks for the renamed directory entry to reach the disk. Failures are ignored, since the new file
// is already in place.
void SyncDir(const std::string& dir) {
  File d(OpenRetry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.valid()) ::fsync(d.fd());
}

Error CheckOwnRegular(int fd, const std::string& path, bool own) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return PathErr("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return ErrNotRegular;
  // With a second hard link the same file is also reachable under another name, so it is refused.
  if (st.st_nlink > 1) return ErrNotRegular;
  // A link count of 0 means the file was unlinked after the open, and appended data would vanish
  // with the last descriptor. Readers pass own as false and may still read such a file.
  if (own && (st.st_nlink == 0 || st.st_uid != ::geteuid())) return ErrNotRegular;
  return {};
}

// A refusal names the path; an error of the status query already does.
Error Refusal(const std::string& path, const Error& err) {
  return errors::Is(err, ErrNotRegular) ? errors::Errorf("{}: {}", path, err) : err;
}

}  // namespace

Error PathErr(std::string_view op, std::string_view path, int code, std::string_view component) {
  std::string text = fmt::format("{}: {} {}: {}", component, op, path,
                                 std::error_code(code, std::system_category()).message());
  return errors::Typed(PathError{std::string(op), std::string(path), code}, std::move(text));
}

bool IsNotExist(const Error& err) {
  const PathError* p = errors::As<PathError>(err);
  return p != nullptr && p->code == ENOENT;
}

File& File::operator=(File&& other) noexcept {
  // Without this test, self-assignment would close the descriptor and leave the object empty.
  if (this != &other) {
    // Move assignment cannot report; callers that care close the old file themselves.
    errors::Ignore(Close());
    fd_ = other.Release();
  }
  return *this;
}

int File::Release() { return std::exchange(fd_, -1); }

Error File::Close() {
  // Makes a second Close harmless, such as the destructor's after an explicit one.
  if (fd_ < 0) return {};
  // Gives up the number before closing, so that a failed close is not repeated by the destructor.
  int fd = Release();
  // Retrying close after EINTR could close a descriptor another thread just got.
  if (::close(fd) != 0 && errno != EINTR) {
    return errors::Errorf("fsutil: close: {}",
                          std::error_code(errno, std::system_category()).message());
  }
  return {};
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  size_t slash = path.rfind('/');
  // "a.txt" gives "." and "a.txt"; "/a.txt" gives an empty directory here, which the next line
  // turns into "/".
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  if (slash == 0) dir = "/";
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

  auto temp = CreateTemp(dir, base);
  if (!temp) return temp.error();
  auto& [file, name] = *temp;

  // From here each step runs only while err is empty, so the first failure is the one returned.
  Error err = WriteAll(file.fd(), data, name);
  // The temporary file was created with 0600; fchmod ignores the umask, and doing it before the
  // rename means path never shows the temporary permissions.
  if (!err && g_ops.fchmod(file.fd(), mode & 07777) != 0) err = PathErr("chmod", name, errno);
  // Must come before the rename, or a crash could leave the new name pointing at incomplete data.
  if (!err && g_ops.fsync(file.fd()) != 0) err = PathErr("sync", name, errno);
  if (!err) {
    // Released so that neither the cleanup below nor the destructor closes the same number again.
    int fd = file.Release();
    if (g_ops.close(fd) != 0 && errno != EINTR) err = PathErr("close", name, errno);
  }
  if (!err && g_ops.rename(name.c_str(), path.c_str()) != 0) {
    err = PathErr("rename", name + " " + path, errno);
  }
  if (err) {
    errors::Ignore(file.Close());  // its error is of no interest once the write already failed
    ::unlink(name.c_str());
    return err;
  }
  SyncDir(dir);
  return {};
}

bool Exists(const std::string& path) {
  struct stat st;
  // Any failure gives false, so a dangling link or an unsearchable directory looks like a missing
  // file.
  return ::stat(path.c_str(), &st) == 0;
}

Result<File> OpenAppend(const std::string& path, mode_t perm) {
  // O_NONBLOCK makes opening a pipe without a reader fail instead of hang; other special files are
  // refused by the check below.
  File f(OpenRetry(path.c_str(),
                   O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW, perm));
  if (!f.valid()) return Fail(PathErr("open", path, errno));
  if (Error err = CheckOwnRegular(f.fd(), path, /*own=*/true)) return Fail(Refusal(path, err));
  return f;
}

Result<std::string> ReadRegular(const std::string& path, int64_t max) {
  return detail::ReadRegular(path, max, nullptr);
}

namespace detail {

Result<std::string> ReadRegular(const std::string& path, int64_t max,
                                const std::function<void()>& hook) {
  File f(OpenRetry(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!f.valid()) return Fail(PathErr("open", path, errno));
  // The descriptor is already held, so a change the hook makes to the path does not alter which
  // file is read.
  if (hook) hook();
  if (Error err = CheckOwnRegular(f.fd(), path, /*own=*/false)) return Fail(Refusal(path, err));
  // Read at most max+1 bytes, growing the buffer as data arrives so that a large max does not
  // allocate up front.
  std::string out;
  // The extra byte tells a file of exactly max bytes from a larger one: for max 10, up to 11 bytes
  // are read and 11 means refusal. A negative max reads nothing and is refused below, as 0 > max.
  const uint64_t limit = max < 0 ? 0 : static_cast<uint64_t>(max) + 1;
  while (out.size() < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(limit - out.size(), 64 * 1024));
    size_t old = out.size();
    out.resize(old + want);
    ssize_t n = ::read(f.fd(), out.data() + old, want);
    if (n < 0) {
      // Drops the unfilled chunk, whose zero bytes would otherwise count as content after the
      // retry.
      out.resize(old);
      if (errno == EINTR) continue;
      return Fail(PathErr("read", path, errno));
    }
    // Keeps only the bytes received; a short read is not the end of the file, only a read of 0 is.
    out.resize(old + static_cast<size_t>(n));
    if (n == 0) break;
  }
  if (static_cast<int64_t>(out.size()) > max) {
    return Fail(errors::Errorf("{}: larger than {} bytes", path, max));
  }
  return out;
}

WriteOps& TestWriteOps() { return g_ops; }
void ResetWriteOps() { g_ops = kRealOps; }

}  // namespace detail

}  // namespace velmar::fsutil
