// A release that cannot run: answers "version" like an agent, so that an upgrader installs it,
// and otherwise appends what it was started with to the file E2E_STUB_RECORD names (one block
// per start: "argv:" lines, "env:" lines, "end") and exits 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "version") == 0) {
    std::puts(VELMAR_STUB_VERSION);
    return 0;
  }
  const char* path = std::getenv("E2E_STUB_RECORD");
  if (path == nullptr) return 1;
  std::FILE* f = std::fopen(path, "a");
  if (f == nullptr) return 1;
  for (int i = 0; i < argc; ++i) std::fprintf(f, "argv:%s\n", argv[i]);
  for (char** e = environ; *e != nullptr; ++e) std::fprintf(f, "env:%s\n", *e);
  std::fputs("end\n", f);
  std::fclose(f);
  return 1;
}
