# SPDX-License-Identifier: MIT
# Cross build for arm-linux-gnueabihf with Debian's cross compiler and multiarch target libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Debian keeps the target's libraries in /usr/lib/arm-linux-gnueabihf, beside the host's, and
# that is where they are looked for: a search root narrowed to /usr/arm-linux-gnueabihf would
# miss GTest and ncurses.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# The tests, and their discovery at build time, run under user-mode emulation. No -L: that
# would pair the cross toolchain's loader with the installed target C library.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)

# pkg-config must see only the target's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
