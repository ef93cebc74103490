/*
 * Judges paths by the owner, type and mode of each node, and supplies the path arithmetic this
 * needs. CheckNode is the common test: SafeDir applies it from the root down, while the state
 * file, executable and read checks apply it to a single file. Those single-file checks say nothing
 * about the directories above, so the directory has to pass SafeDir first. Dir and Base expect
 * text without trailing slashes, which CleanPath or realpath provides. Nothing is cached, so a
 * result describes the file system only at the time of the call.
 */
#include "runtime/upgrade/paths.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "runtime/fsutil/fsutil.h"
#include "runtime/upgrade/state.h"

namespace velmar::upgrade {

namespace {

constexpr uid_t kAndroidSystemUID = 1000;

// Reads errno, so it must come straight after the failed call, before anything else can overwrite
// it.
Error SysErr(std::string_view op, const std::string& path) {
  return fsutil::PathErr(op, path, errno, "upgrade");
}

// Fails when any component is missing. The buffer must hold PATH_MAX bytes, as realpath requires
// of a caller's buffer.
Result<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!realpath(path.c_str(), buf)) return Fail(SysErr("realpath", path));
  return std::string(buf);
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".". Both "/" and "." give themselves, so loops
// that climb with it must stop there.
std::string Dir(const std::string& clean) {
  std::size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

std::string Base(const std::string& clean) {
  std::size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

std::string Join(const std::string& dir, const std::string& name) {
  // Avoids a double slash when dir is the root: "/" and "x" give "/x".
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

}  // namespace

std::string ModeString(mode_t mode) {
  std::string out;
  mode_t type = mode & S_IFMT;
  if (type == S_IFDIR) out += 'd';
  if (type == S_IFLNK) out += 'L';
  if (type == S_IFBLK || type == S_IFCHR) out += 'D';
  if (type == S_IFIFO) out += 'p';
  if (type == S_IFSOCK) out += 'S';
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  if (type == S_IFCHR) out += 'c';
  if (mode & S_ISVTX) out += 't';
  if (out.empty()) out += '-';
  const char* rwx = "rwx";
  // Bit 8 is the owner's read bit and bit 0 the others' execute bit. A directory with 0755 gives
  // "drwxr-xr-x", a regular file with 0644 "-rw-r--r--".
  for (int i = 8; i >= 0; --i) out += (mode & (1u << i)) ? rwx[(8 - i) % 3] : '-';
  return out;
}

Error CheckNode(const std::string& path, bool want_dir, bool sticky_ancestor) {
  struct stat st;
  // lstat describes a link itself, so the next test can see it. A missing path keeps its errno,
  // which SafeStateFile relies on.
  if (lstat(path.c_str(), &st) != 0) return SysErr("lstat", path);
  if (S_ISLNK(st.st_mode)) return errors::Errorf("upgrade: {} is a symlink", path);
  if (want_dir && !S_ISDIR(st.st_mode))
    return errors::Errorf("upgrade: {} is not a directory", path);
  if (!want_dir && !S_ISREG(st.st_mode)) {
    return errors::Errorf("upgrade: {} is not a regular file", path);
  }
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    return errors::Errorf("upgrade: {} belongs to uid {}", path, st.st_uid);
  }
  // 0755 passes here; 0775 and 0777 go on to the sticky test.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return Error();
  // In a sticky directory such as /tmp with mode 1777, other users can add entries but cannot
  // rename or remove those they do not own. That is enough for an ancestor, whose next node is
  // checked for its owner in turn.
  if (sticky_ancestor && st.st_uid == 0 && (st.st_mode & S_ISVTX)) return Error();
  return errors::Errorf("upgrade: {} is writable by group or others (mode {})", path,
                        ModeString(st.st_mode));
}

Error CheckAndroidData(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return SysErr("lstat", path);
  if (!S_ISDIR(st.st_mode)) return errors::Errorf("upgrade: {} is not a directory", path);
  // With owner 1000 and mode 0771 a directory passes here, while CheckNode would refuse it for
  // both owner and group write.
  if (st.st_uid != 0 && st.st_uid != kAndroidSystemUID && st.st_uid != geteuid()) {
    return errors::Errorf("upgrade: {} belongs to uid {}", path, st.st_uid);
  }
  if (st.st_mode & S_IWOTH) {
    return errors::Errorf("upgrade: {} is writable by others (mode {})", path,
                          ModeString(st.st_mode));
  }
  return Error();
}

Result<std::string> SafeDir(const std::string& dir, std::string_view android_root) {
  // realpath gives an absolute path with every link resolved.
  Result<std::string> resolved = RealPath(dir);
  if (!resolved) return resolved;
  // Runs from the directory up to the root: "/a/b" gives "/a/b", "/a", "/". The loop below walks
  // it backwards, so the root is judged first.
  std::vector<std::string> chain{*resolved};
  while (chain.back() != "/") chain.push_back(Dir(chain.back()));
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    // True only for the directory itself, the last one visited. It gets neither the sticky
    // allowance nor the Android exception.
    bool self = it == chain.rbegin() + (chain.size() - 1);
    Error err = !self && !android_root.empty() && *it == android_root ? CheckAndroidData(*it)
                                                                      : CheckNode(*it, true, !self);
    if (err) return Fail(err);
  }
  return resolved;
}

Error SafeStateFile(const std::string& dir) {
  Error err = CheckNode(Join(dir, std::string(kStateFile)), false, false);
  // No state file is normal before the first save. Other lstat failures are still returned.
  if (err && fsutil::IsNotExist(err)) return Error();
  return err;
}

Result<std::string> SafeExec(const std::string& dir, const std::string& path) {
  std::string clean = CleanPath(path);
  std::string base = Base(clean);
  // The directories are compared by identity, so a recorded path that reaches dir through a link
  // is accepted.
  if (!base.starts_with(kBinaryPrefix) || !SamePath(Dir(clean), dir)) {
    return Fail(errors::Errorf("upgrade: {} is not an upgraded binary in {}", path, dir));
  }
  // Built from the caller's dir, not from the recorded directory text, so what is executed lies in
  // the directory the caller named.
  std::string exec = Join(dir, base);
  if (Error err = CheckNode(exec, false, false)) return Fail(err);
  return exec;
}

Result<std::string> ReadOwnFile(const std::string& path, std::int64_t limit) {
  if (Error err = CheckNode(path, false, false)) return Fail(err);
  fsutil::File f(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f.valid()) return Fail(SysErr("open", path));
  struct stat st;
  if (fstat(f.fd(), &st) != 0) return Fail(SysErr("fstat", path));
  // The name may have come to mean something else since CheckNode, so the type is tested again on
  // the open descriptor.
  if (!S_ISREG(st.st_mode)) return Fail(errors::Errorf("upgrade: {} is not a regular file", path));
  std::string out;
  char buf[16384];
  while (static_cast<std::int64_t>(out.size()) <= limit) {
    // Reads at most one byte past the limit, enough to tell a full file from one too large. With a
    // limit of 10, a 10-byte file ends at end of file, and an 11th byte makes it fail below.
    std::size_t want =
        std::min<std::size_t>(sizeof buf, static_cast<std::size_t>(limit + 1) - out.size());
    ssize_t n = read(f.fd(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysErr("read", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (static_cast<std::int64_t>(out.size()) > limit) {
    return Fail(errors::Errorf("upgrade: {} is larger than {} bytes", path, limit));
  }
  return out;
}

bool SamePath(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  struct stat sa, sb;
  // stat follows links, so a link and its target are the same. If either lookup fails, the text
  // comparison below decides.
  if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  return ResolvePath(a) == ResolvePath(b);
}

std::string ResolvePath(const std::string& path) {
  if (Result<std::string> r = RealPath(path)) return *r;
  std::string clean = CleanPath(path);
  // Serves a file that does not exist yet in a directory that does. If the directory is missing
  // too, the result may stay relative.
  if (Result<std::string> d = RealPath(Dir(clean))) return Join(*d, Base(clean));
  return clean;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The bound includes path.size(), so a trailing slash yields one last empty part, which is
  // skipped.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the part before it. At the root it is dropped, so "/a/../../b" gives "/b"; in
      // a relative path it is kept, so "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

Error MakeDirs(const std::string& dir, mode_t mode) {
  std::string clean = CleanPath(dir);
  std::vector<std::string> missing;
  // Climbs until something exists. For "/a/b/c" with only "/a" present, missing holds "/a/b/c" and
  // "/a/b", and the loop below creates them in reverse, parent first.
  for (std::string p = clean;; p = Dir(p)) {
    struct stat st;
    if (stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return errors::Errorf("upgrade: {} is not a directory", p);
      break;
    }
    if (errno != ENOENT) return SysErr("stat", p);
    missing.push_back(p);
    if (p == "/" || p == ".") break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have made the directory since the stat. The
    // mode is still reduced by the umask.
    if (mkdir(it->c_str(), mode) != 0 && errno != EEXIST) return SysErr("mkdir", *it);
  }
  return Error();
}

}  // namespace velmar::upgrade
