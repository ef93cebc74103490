// The center's answers: the bootstrap as the client decodes and validates it (and as the cache
// keeps it), and the registration answer. Besides memory errors it traps when a bootstrap that
// passed the checks does not pass them again unchanged and without warnings, does not come back
// equal through the cache, or when an accepted node id does not come back from the identity file.

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "fuzz/scratch_dir.h"
#include "proto/center.h"
#include "runtime/centerapi/centerapi.h"
#include "runtime/identity/identity.h"

namespace velmar::centerapi {
namespace {

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

void CheckBootstrap(std::string_view in) {
  proto::Bootstrap b;
  if (json::Decode(in, b)) return;
  Result<Checked> checked = ValidateBootstrap(b);
  if (!checked) {
    Require(checked.error().Message().starts_with("center: "));
    return;
  }
  // What the soft checks left is clean.
  Result<Checked> again = ValidateBootstrap(checked->bootstrap);
  Require(again.has_value() && again->warnings.empty() && again->bootstrap == checked->bootstrap);

  const std::string path = fuzz::ScratchDir() + "/bootstrap.json";
  Require(!SaveCache(path, checked->bootstrap));
  Result<proto::Bootstrap> cached = LoadCache(path);
  Require(cached.has_value() && *cached == proto::Normalized(checked->bootstrap));
}

// An accepted node id is one the identity file stores and gives back.
void CheckRegister(std::string_view in) {
  proto::RegisterResponse r;
  if (json::Decode(in, r) || !identity::ValidNodeID(r.node_id)) return;
  static const crypto::PrivateKey key = [] {
    std::array<uint8_t, crypto::kEd25519SeedSize> seed{};
    seed[0] = 7;
    Result<crypto::PrivateKey> k = crypto::PrivateKeyFromSeed(seed);
    Require(k.has_value());
    return *k;
  }();
  const std::string dir = fuzz::ScratchDir() + "/register";
  ::mkdir(dir.c_str(), 0700);
  Result<identity::Identity> stored =
      identity::WithNodeID(identity::Identity{"", key}, dir, r.node_id);
  Require(stored.has_value());
  Result<identity::Identity> loaded = identity::LoadOrCreate(dir);
  Require(loaded.has_value() && loaded->node_id == r.node_id && loaded->key.bytes == key.bytes);
}

}  // namespace
}  // namespace velmar::centerapi

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  velmar::centerapi::CheckBootstrap(in);
  velmar::centerapi::CheckRegister(in);
  return 0;
}
