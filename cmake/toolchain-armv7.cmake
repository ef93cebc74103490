# 32-bit ARMv7-A, hard-float (VFPv3-D16, Thumb-2), little-endian: most ARM routers.
# Debian's cross compiler and the multiarch libraries of scripts/setup-cross (arm-linux-gnueabihf); the tests run
# under qemu-arm-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm-static)

set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
# 64-bit file offsets and inode numbers: readdir without them fails (EOVERFLOW) on a directory
# whose entries carry 64-bit cookies (ext4 seen through qemu-user, large overlay filesystems).
# time_t stays 32-bit: the libraries' interfaces (OpenSSL, c-ares) take theirs.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
# -Wno-psabi: GCC notes every std::vector argument whose passing changed in GCC 7.1; nothing
# here links code built by an older compiler.
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -Wno-psabi")
