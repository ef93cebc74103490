// velmar-agent: the network measurement agent's executable.
#include <cstdio>
#include <string_view>

#include "version/version.h"

int main(int argc, char** argv) {
  std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "version" || cmd == "--version") {
    std::printf("velmar-agent %s\n", velmar::version::String().c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: velmar-agent version\n");
  return 78;
}
