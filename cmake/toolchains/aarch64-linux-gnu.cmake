# SPDX-License-Identifier: MIT
# Cross build for aarch64-linux-gnu with Debian's cross compiler and multiarch target libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Debian keeps the target's libraries in /usr/lib/aarch64-linux-gnu, beside the host's, and
# that is where they are looked for: a search root narrowed to /usr/aarch64-linux-gnu would
# miss GTest and ncurses.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# The tests, and their discovery at build time, run under user-mode emulation. No -L: that
# would pair the cross toolchain's loader with the installed target C library.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)

# pkg-config must see only the target's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
