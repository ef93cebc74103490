/*
 * Creates a uniquely named directory, writes files into it and deletes the tree at the end. An
 * empty path_ records that creation failed: Write then returns an error and the destructor does
 * nothing. Path(name) does not check it, so callers test Path() first.
 */
#include "testing/tempdir/tempdir.h"

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velmar::tempdir {
namespace {

// Returns 0 even when the removal fails, since any other value would stop nftw and leave the
// remaining entries behind.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/velmar-test-XXXXXX";
  // mkdtemp fills in the X's inside tmpl itself, so tmpl holds the real name only after it
  // succeeds.
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  // FTW_PHYS: a link a test left behind is removed, never followed out of the directory.
  if (!path_.empty()) ::nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::Path(std::string_view name) const { return path_ + "/" + std::string(name); }

Result<std::string> TempDir::Write(std::string_view name, std::string_view content) const {
  return Write(name, crypto::AsBytes(content));
}

Result<std::string> TempDir::Write(std::string_view name, crypto::ByteView content) const {
  if (path_.empty()) return Fail(errors::New("tempdir: no temporary directory"));
  std::string path = Path(name);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(errors::Errorf("tempdir: create {}: {}", path, std::strerror(errno)));
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      return Fail(errors::Errorf("tempdir: write {}: {}", path, std::strerror(e)));
    }
    // write may take only part of the content; the next round goes on from here.
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return path;
}

}  // namespace velmar::tempdir
