# Cross build for the box's processor: MIPS32 little-endian Linux, with Debian's mipsel cross
# compiler and a sysroot of Debian's mipsel packages (scripts/mipsel-sysroot.sh).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)
if(NOT VELA_MIPSEL_SYSROOT)
  set(VELA_MIPSEL_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../build/mipsel-sysroot)
endif()
get_filename_component(VELA_MIPSEL_SYSROOT ${VELA_MIPSEL_SYSROOT} ABSOLUTE)
# The compiler checks read this file again in projects of their own: hand them the sysroot given,
# or the default above would win there and, through the environment below, for pkg-config too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELA_MIPSEL_SYSROOT)
set(CMAKE_SYSROOT ${VELA_MIPSEL_SYSROOT})
set(CMAKE_FIND_ROOT_PATH ${VELA_MIPSEL_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${VELA_MIPSEL_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR} ${VELA_MIPSEL_SYSROOT}/usr/lib/mipsel-linux-gnu/pkgconfig:${VELA_MIPSEL_SYSROOT}/usr/share/pkgconfig)
# MIPS32 has no 64-bit atomic instructions: std::atomic of 64-bit values calls libatomic.
set(CMAKE_C_STANDARD_LIBRARIES_INIT "-latomic")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-latomic")
# Programs built here run under qemu-mipsel with the sysroot as the loader prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel -L ${VELA_MIPSEL_SYSROOT})
