# SPDX-License-Identifier: MIT
# Cross build against glibc with Debian's cross compiler for KESTRO_TRIPLET (aarch64-linux-gnu,
# say). The target's libraries are Debian's multiarch packages, or with KESTRO_TARGET_LIBRARIES
# "source" (a CPU Debian 12 has no packages for) a static ncurses, libvterm and zlib that
# scripts/lib/build-sysroot builds into the cache; the C library is then the cross compiler's own.
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "${KESTRO_TRIPLET}")
set(CMAKE_C_COMPILER ${KESTRO_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KESTRO_TRIPLET}-g++)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTRO_TRIPLET KESTRO_TARGET_LIBRARIES
  KESTRO_TARGET_PREFIX)

# The tests, and their discovery at build time, run under user-mode emulation.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CMAKE_SYSTEM_PROCESSOR})
set(ENV{PKG_CONFIG_PATH} "")

if(NOT KESTRO_TARGET_LIBRARIES STREQUAL "source")
  # Debian keeps the target's libraries in /usr/lib/TRIPLET, beside the host's, and that is
  # where they are looked for: a search root narrowed to /usr/TRIPLET would miss GTest and
  # ncurses. No -L for the emulator: that would pair the cross toolchain's loader with the
  # installed target C library.
  set(CMAKE_LIBRARY_ARCHITECTURE ${KESTRO_TRIPLET})
  set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KESTRO_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
  return()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/sysroot.cmake)
kestro_sysroot(KESTRO_TARGET_PREFIX "ncurses, libvterm and zlib for ${KESTRO_TRIPLET}"
  build-sysroot ${KESTRO_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${KESTRO_TARGET_PREFIX} /usr/${KESTRO_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${KESTRO_TARGET_PREFIX}/lib/pkgconfig)
# The prefix holds a static ncurses only: the full screen links it in.
set(KESTRO_LOAD_CURSES OFF CACHE BOOL "")
# The end-to-end tests' own starts of kestro reach qemu through binfmt_misc, and find the
# C library through QEMU_LD_PREFIX, which the test preset sets.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CMAKE_SYSTEM_PROCESSOR} -L /usr/${KESTRO_TRIPLET})
