# 32-bit x86 (i686): old PCs and x86 routers.
# Debian's cross compiler and the multiarch libraries of scripts/setup-cross (i686-linux-gnu); the tests run
# under qemu-i386-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i686-linux-gnu)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-i386-static)

set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i686-linux-gnu/pkgconfig:/usr/share/pkgconfig)
