# 64-bit IBM Z, big-endian: no router runs it; it checks byte order, which Debian 12 cannot do on MIPS.
# Debian's cross compiler and the multiarch libraries of scripts/setup-cross (s390x-linux-gnu); the tests run
# under qemu-s390x-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-s390x-static)

set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/s390x-linux-gnu/pkgconfig:/usr/share/pkgconfig)

include(${CMAKE_CURRENT_LIST_DIR}/xroot.cmake)
