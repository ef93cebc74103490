#include "runtime/identity/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "base/crypto/encoding.h"
#include "base/json/json.h"
#include "runtime/fsutil/fsutil.h"

namespace velmar::identity {

namespace {

// A real identity file is about 120 bytes; anything this large is not one.
constexpr size_t kMaxFileBytes = 64 * 1024;

// The record of identity.json.
struct FileRecord {
  long format = 0;
  std::string private_key;  // the 32-byte seed, standard base64
  std::string node_id;
};

auto JSONFields(const FileRecord*) {
  return std::tuple{json::Field("format", &FileRecord::format),
                    json::Field("private_key", &FileRecord::private_key),
                    json::Field("node_id", &FileRecord::node_id, json::kOmitEmpty)};
}

std::string PathIn(const std::string& dir) {
  std::string p = dir.empty() ? "." : dir;
  if (p.back() != '/') p.push_back('/');
  p.append(kFileName);
  return p;
}

// Creates dir and its missing parents with mode 0700.
Error MkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fsutil::PathErr("mkdir", dir, ENOTDIR, "identity");
  }
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int e = errno;
    if (e == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fsutil::PathErr("mkdir", prefix, e, "identity");
  }
  return {};
}

struct OpenFile {
  fsutil::File file;
  std::string bytes;
};

// The open file and its whole content, or an error carrying a PathError (ENOENT when it does not
// exist). A file larger than kMaxFileBytes is returned cut at kMaxFileBytes + 1 bytes, which no
// decoder takes. A link at the path is not followed, since the key file must be the one in the
// directory; it is refused like anything else that is not a regular file.
Result<OpenFile> ReadSmall(const std::string& path) {
  const Error not_regular = errors::Errorf("identity: {} is not a regular file", path);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ELOOP) return Fail(not_regular);
  if (fd < 0) return Fail(fsutil::PathErr("open", path, errno, "identity"));
  fsutil::File f(fd);
  struct stat st;
  if (::fstat(f.fd(), &st) != 0) return Fail(fsutil::PathErr("stat", path, errno, "identity"));
  if (!S_ISREG(st.st_mode)) return Fail(not_regular);
  std::string out;
  char buf[4096];
  while (out.size() <= kMaxFileBytes) {
    ssize_t n = ::read(f.fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fsutil::PathErr("read", path, errno, "identity"));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return OpenFile{std::move(f), std::move(out)};
}

Error Save(const std::string& dir, std::string_view node_id, const crypto::PrivateKey& key) {
  FileRecord rec{1, crypto::Base64Encode(key.Seed()), std::string(node_id)};
  Result<std::string> data = json::EncodeIndented(rec);
  if (!data) return errors::Errorf("identity: encode: {}", data.error());
  return fsutil::WriteFileAtomic(PathIn(dir), *data, 0600);
}

}  // namespace

std::string Identity::PublicKeyBase64() const { return crypto::Base64Encode(key.Public().bytes); }

Result<crypto::Ed25519Signature> Identity::Sign(crypto::ByteView message) const {
  return crypto::Sign(key, message);
}

Result<crypto::Ed25519Signature> Identity::Sign(std::string_view message) const {
  return crypto::Sign(key, message);
}

bool ValidNodeID(std::string_view id) {
  if (id.size() < 2 || id.size() > 40) return false;
  for (char c : id) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

Result<Identity> LoadOrCreate(const std::string& dir) {
  if (Error err = MkdirAll(dir)) return Fail(err);
  const std::string path = PathIn(dir);
  Result<OpenFile> read = ReadSmall(path);
  if (!read) {
    if (!fsutil::IsNotExist(read.error())) return Fail(read.error());
    Result<crypto::PrivateKey> key = crypto::GenerateKey();
    if (!key) return Fail(key.error());
    if (Error err = Save(dir, "", *key)) return Fail(err);
    return Identity{"", *key};
  }

  const Error corrupt = errors::Errorf(
      "identity: {} is corrupt; restore it from a backup or reinstall with a new token", path);
  const std::string& bytes = read->bytes;
  FileRecord rec;
  if (bytes.size() > kMaxFileBytes || json::Decode(bytes, rec)) return Fail(corrupt);
  if (rec.format != 1) return Fail(corrupt);
  if (!rec.node_id.empty() && !ValidNodeID(rec.node_id)) return Fail(corrupt);
  Result<crypto::Bytes> seed = crypto::Base64Decode(rec.private_key);
  if (!seed || seed->size() != crypto::kEd25519SeedSize) return Fail(corrupt);
  Result<crypto::PrivateKey> key = crypto::PrivateKeyFromSeed(*seed);
  if (!key) return Fail(corrupt);

  // On the open file, so that what is narrowed is the file just read.
  struct stat st;
  if (::fstat(read->file.fd(), &st) == 0 && (st.st_mode & 077) != 0) {
    ::fchmod(read->file.fd(), 0600);  // best effort: the key stays usable either way
  }
  return Identity{std::move(rec.node_id), *key};
}

Result<Identity> WithNodeID(const Identity& id, const std::string& dir, std::string_view node_id) {
  if (!ValidNodeID(node_id)) {
    return Fail(errors::Errorf("identity: invalid node ID {:?}", node_id));
  }
  if (Error err = Save(dir, node_id, id.key)) return Fail(err);
  return Identity{std::string(node_id), id.key};
}

}  // namespace velmar::identity
