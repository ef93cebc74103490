// A fresh directory for one test's files, removed with everything in it when the object goes.
//
//   tempdir::TempDir dir;
//   ASSERT_FALSE(dir.Path().empty());
//   Result<std::string> conf = dir.Write("agent.conf", "token = x\n");
//   std::string state = dir.Path("state");  // a name inside it, not made
#pragma once

#include <string>
#include <string_view>

#include "base/crypto/bytes.h"
#include "base/errors/errors.h"

namespace velmar::tempdir {

class TempDir {
 public:
  // Made under $TMPDIR (or /tmp).
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the directory could not be made.
  const std::string& Path() const { return path_; }
  // name (which may hold slashes) inside the directory; nothing is made.
  std::string Path(std::string_view name) const;

  // Writes content to name inside the directory (mode 0600) and gives the full path.
  Result<std::string> Write(std::string_view name, std::string_view content) const;
  Result<std::string> Write(std::string_view name, crypto::ByteView content) const;

 private:
  std::string path_;
};

}  // namespace velmar::tempdir
