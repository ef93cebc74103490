// Makes the release key pairs of the upgrade test when the build needs them: for each name,
// <dir>/<name>.key (the base64 seed) and <dir>/<name>.pub (the base64 public key, the text an
// executable is built with). Pairs already there are kept, so a rebuild signs with the keys the
// executables carry.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/crypto/ed25519.h"
#include "base/crypto/encoding.h"
#include "keys/chain.h"

namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  return ::chmod(tmp.c_str(), mode) == 0 && std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DIR NAME...\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  ::mkdir(dir.c_str(), 0700);
  for (int i = 2; i < argc; ++i) {
    const std::string base = dir + "/" + argv[i];
    if (Exists(base + ".key") && Exists(base + ".pub")) continue;
    velmar::Result<velmar::crypto::PrivateKey> k = velmar::crypto::GenerateKey();
    if (!k) {
      std::fprintf(stderr, "keygen: %s\n", k.error().Message().c_str());
      return 1;
    }
    const std::string seed = velmar::crypto::Base64Encode(velmar::crypto::ByteView(k->Seed()));
    // The public half last: its presence says the pair is whole.
    if (!WriteFile(base + ".key", seed + "\n", 0600) ||
        !WriteFile(base + ".pub", velmar::keys::EncodeKey(k->Public()) + "\n", 0644)) {
      std::fprintf(stderr, "keygen: cannot write %s\n", base.c_str());
      return 1;
    }
  }
  return 0;
}
