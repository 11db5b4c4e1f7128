# SPDX-License-Identifier: MIT
# What the static toolchains of another C library share: libraries and headers only from
# `static_sysroot` (the C library) and its ncurses, one static executable, and kestro alone
# (the tests and the simulated device would need GoogleTest, libvterm and zlib built for it).
set(CMAKE_FIND_ROOT_PATH ${static_sysroot}/ncurses ${static_sysroot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(KESTRO_STATIC ON CACHE BOOL "Link kestro fully statically (C library and ncurses included)")
set(BUILD_TESTING OFF CACHE BOOL "Build the tests (needs GoogleTest)")
set(KESTRO_BUILD_SIM OFF CACHE BOOL "Build and install kestro-sim, the simulated device")
