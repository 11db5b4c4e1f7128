# SPDX-License-Identifier: MIT
# A static x86-64 kestro against uClibc-ng, with a static ncurses. The build machine's gcc
# compiles and links against the uClibc-ng that scripts/lib/uclibc-sysroot builds.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTRO_UCLIBC_SYSROOT)

include(${CMAKE_CURRENT_LIST_DIR}/sysroot.cmake)
kestro_sysroot(KESTRO_UCLIBC_SYSROOT "uClibc-ng and ncurses" uclibc-sysroot)
file(STRINGS ${KESTRO_UCLIBC_SYSROOT}/cxx_include cxx_include)

set(CMAKE_C_FLAGS_INIT "-specs=${KESTRO_UCLIBC_SYSROOT}/uclibc.specs -ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(libc uclibc)
kestro_static_sysroot(${KESTRO_UCLIBC_SYSROOT})
