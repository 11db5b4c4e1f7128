# Cross build for aarch64-linux-gnu with Debian's cross compiler and multiarch target libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Target libraries live in /usr/lib/aarch64-linux-gnu, beside the host's: narrowing the search root to
# /usr/aarch64-linux-gnu would lose GTest and ncurses.

# The tests, and their discovery at build time, run under user-mode emulation. No -L: that
# would pair the cross toolchain's loader with the installed target C library.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)

# pkg-config must see only the target's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
