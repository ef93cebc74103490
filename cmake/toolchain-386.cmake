# 32-bit x86 (i686): old PCs and x86 routers.
# Debian's cross compiler and the multiarch libraries of scripts/setup-cross (i686-linux-gnu); the tests run
# under qemu-i386-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
# Debian names the library directories i386-linux-gnu, the compiler i686-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-i386-static)

set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# 64-bit file offsets and inode numbers: readdir without them fails (EOVERFLOW) on a directory
# whose entries carry 64-bit cookies (ext4 seen through qemu-user, large overlay filesystems).
# time_t stays 32-bit: the libraries' interfaces (OpenSSL, c-ares) take theirs.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
