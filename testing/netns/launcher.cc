// velmar-netns PROGRAM ARGS...: runs PROGRAM in a fresh network namespace with loopback alone.
// It refuses to run PROGRAM at all when the namespace cannot be made: a test that would then
// reach the host's network must fail, not pass quietly.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "testing/netns/netns.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: velmar-netns PROGRAM [ARGS...]\n");
    return 2;
  }
  if (velmar::Error e = velmar::netns::Isolate()) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return 1;
  }
  ::execvp(argv[1], argv + 1);
  std::fprintf(stderr, "netns: exec %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
