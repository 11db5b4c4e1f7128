# SPDX-License-Identifier: MIT
# A static x86-64 kestro against uClibc-ng, with a static ncurses. The build machine's gcc
# compiles and links against the uClibc-ng that scripts/lib/uclibc-sysroot builds (and runs
# here if KESTRO_UCLIBC_SYSROOT is not given). No tests: they need GoogleTest and libvterm for
# uClibc-ng; scripts/uclibc runs the host's end-to-end tests against the file.
if(NOT KESTRO_UCLIBC_SYSROOT)
  execute_process(
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/../../scripts/lib/uclibc-sysroot
    OUTPUT_VARIABLE KESTRO_UCLIBC_SYSROOT OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "scripts/lib/uclibc-sysroot failed")
  endif()
endif()
set(KESTRO_UCLIBC_SYSROOT ${KESTRO_UCLIBC_SYSROOT} CACHE PATH "uClibc-ng and ncurses")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTRO_UCLIBC_SYSROOT)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)

set(flags "-specs=${KESTRO_UCLIBC_SYSROOT}/uclibc.specs -ffunction-sections -fdata-sections")
# libstdc++'s headers come before uClibc-ng's: theirs include the C library's with
# #include_next.
file(STRINGS ${KESTRO_UCLIBC_SYSROOT}/cxx_include cxx_include)
set(cxx_flags "")
foreach(dir IN LISTS cxx_include)
  string(APPEND cxx_flags " -isystem ${dir}")
endforeach()
set(CMAKE_C_FLAGS_INIT "${flags}")
set(CMAKE_CXX_FLAGS_INIT
    "${flags}${cxx_flags} -include ${CMAKE_CURRENT_LIST_DIR}/uclibc-libstdc++.h")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(static_sysroot ${KESTRO_UCLIBC_SYSROOT})
include(${CMAKE_CURRENT_LIST_DIR}/static-sysroot.cmake)
