// identity.json as found on disk. Besides memory errors it traps when a refused file is touched
// (a corrupt identity is reported, never replaced), or when an accepted one does not keep its key
// and node id through a save and a load.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz/scratch_dir.h"
#include "runtime/identity/identity.h"

namespace velmar::identity {
namespace {

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream out;
  out << f.rdbuf();
  return out.str();
}

void Check(std::string_view in) {
  const std::string dir = fuzz::ScratchDir() + "/identity";
  const std::string path = dir + "/" + std::string(kFileName);
  ::mkdir(dir.c_str(), 0700);
  fuzz::WriteFile(path, in);

  Result<Identity> id = LoadOrCreate(dir);
  if (!id) {
    Require(id.error().Message().starts_with("identity: "));
    Require(ReadFile(path) == in);
    return;
  }
  Require(id->node_id.empty() || ValidNodeID(id->node_id));
  Result<crypto::PrivateKey> again = crypto::PrivateKeyFromSeed(id->key.Seed());
  Require(again.has_value() && again->bytes == id->key.bytes);

  // Through a save and a load, the key stays and the node id is the one stored.
  const std::string other = fuzz::ScratchDir() + "/identity-saved";
  const std::string node = id->node_id.empty() ? "n0de" : id->node_id;
  ::mkdir(other.c_str(), 0700);
  Result<Identity> saved = WithNodeID(*id, other, node);
  Require(saved.has_value());
  Result<Identity> loaded = LoadOrCreate(other);
  Require(loaded.has_value() && loaded->key.bytes == id->key.bytes && loaded->node_id == node);
}

}  // namespace
}  // namespace velmar::identity

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmar::identity::Check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
