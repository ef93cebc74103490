// A directory of the fuzzer's own for parsers that read files, removed when the fuzzer exits.
#pragma once

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace velmar::fuzz {

inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    // In memory where there is room: rewriting a file on disk for every input waits on the disk.
    std::string tmpl = "/dev/shm/velmar-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data())) return tmpl;
    tmpl = "/tmp/velmar-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl.data())) __builtin_trap();
    return tmpl;
  }();
  static const bool cleanup = [] {
    std::atexit([] {
      ::nftw(
          ScratchDir().c_str(),
          [](const char* path, const struct stat*, int, struct FTW*) { return std::remove(path); },
          16, FTW_DEPTH | FTW_PHYS);
    });
    return true;
  }();
  (void)cleanup;
  return dir;
}

// Replaces the file at path with data.
inline void WriteFile(const std::string& path, std::string_view data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) __builtin_trap();
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) __builtin_trap();
  if (std::fclose(f) != 0) __builtin_trap();
}

}  // namespace velmar::fuzz
