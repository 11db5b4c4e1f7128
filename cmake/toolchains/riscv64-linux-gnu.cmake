# SPDX-License-Identifier: MIT
# Cross build for riscv64-linux-gnu with Debian's cross compiler. Debian 12 has no riscv64
# packages, so ncurses, GoogleTest and libvterm come from a prefix built from source
# (scripts/lib/build-sysroot), given as KESTRO_TARGET_PREFIX; the C library is the cross
# compiler's own, in /usr/riscv64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(CMAKE_C_COMPILER riscv64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER riscv64-linux-gnu-g++)

set(KESTRO_TARGET_PREFIX "" CACHE PATH "The target's ncurses, GoogleTest and libvterm")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTRO_TARGET_PREFIX)
set(CMAKE_FIND_ROOT_PATH ${KESTRO_TARGET_PREFIX} /usr/riscv64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The prefix holds a static ncurses only: the full screen links it in.
set(KESTRO_LOAD_CURSES OFF CACHE BOOL "")

# The tests run under user-mode emulation with the cross compiler's C library; the
# end-to-end tests' own starts of kestro reach qemu through binfmt_misc, and find that
# library through QEMU_LD_PREFIX, which scripts/cross sets.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-riscv64 -L /usr/riscv64-linux-gnu)

# pkg-config must see only the target's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} ${KESTRO_TARGET_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
