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
