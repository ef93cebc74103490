// bootstrap.json: the last good bootstrap, for rounds in which the center cannot be reached.

#include "base/json/json.h"
#include "runtime/centerapi/centerapi.h"
#include "runtime/fsutil/fsutil.h"

namespace velmar::centerapi {

namespace {

// Far above anything SaveCache writes (a bootstrap answer is at most 256 KiB, and its compact
// re-encoding can grow only through escapes), yet a bound on what a damaged file can cost.
constexpr int64_t kMaxCacheBytes = 8 * 1024 * 1024;

}  // namespace

errors::Error SaveCache(const std::string& path, const proto::Bootstrap& b) {
  Result<std::string> data = json::Encode(proto::Normalized(b));
  if (!data) return data.error();
  return fsutil::WriteFileAtomic(path, *data, 0600);
}

Result<proto::Bootstrap> LoadCache(const std::string& path) {
  Result<std::string> data = fsutil::ReadRegular(path, kMaxCacheBytes);
  if (!data) return Fail(data.error());
  proto::Bootstrap b;
  if (errors::Error err = json::Decode(*data, b)) return Fail(err);
  Result<Checked> checked = ValidateBootstrap(b);
  if (!checked) return Fail(checked.error());
  return std::move(checked->bootstrap);
}

}  // namespace velmar::centerapi
