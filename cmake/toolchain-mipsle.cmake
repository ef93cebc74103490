# 32-bit MIPS little-endian, o32 hard-float ABI (Debian's mipsel, MIPS32r2). A router CPU without an
# FPU runs it only if its kernel emulates the FPU (CONFIG_MIPS_FP_SUPPORT with the emulator).
# Debian's cross compiler and the multiarch libraries of scripts/setup-cross (mipsel-linux-gnu); the tests run
# under qemu-mipsel-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-mipsel-static)

set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/mipsel-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# 64-bit file offsets and inode numbers: readdir without them fails (EOVERFLOW) on a directory
# whose entries carry 64-bit cookies (ext4 seen through qemu-user, large overlay filesystems).
# time_t stays 32-bit: the libraries' interfaces (OpenSSL, c-ares) take theirs.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
include(${CMAKE_CURRENT_LIST_DIR}/xroot.cmake)
# MIPS32 has no 64-bit atomic instructions: GCC calls libatomic for std::atomic<std::int64_t>.
set(CMAKE_C_STANDARD_LIBRARIES_INIT "-latomic")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-latomic")
