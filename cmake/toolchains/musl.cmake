# SPDX-License-Identifier: MIT
# A static kestro against musl, with a static ncurses, for the CPU named by KESTRO_MUSL_CPU
# (set by the <cpu>-linux-musl toolchain files that include this one). Debian's cross gcc
# compiles and links against the musl that scripts/lib/musl-sysroot prepares (and runs here if
# KESTRO_MUSL_SYSROOT is not given). No tests: they need GoogleTest and libvterm for musl;
# scripts/release runs the host's end-to-end tests against the file.
if(NOT KESTRO_MUSL_SYSROOT)
  execute_process(
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/../../scripts/lib/musl-sysroot ${KESTRO_MUSL_CPU}
    OUTPUT_VARIABLE KESTRO_MUSL_SYSROOT OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "scripts/lib/musl-sysroot ${KESTRO_MUSL_CPU} failed")
  endif()
endif()
set(KESTRO_MUSL_SYSROOT ${KESTRO_MUSL_SYSROOT} CACHE PATH "musl and ncurses for this CPU")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTRO_MUSL_SYSROOT)

file(STRINGS ${KESTRO_MUSL_SYSROOT}/target target_lines)
foreach(line IN LISTS target_lines)
  if(line MATCHES "^([a-z_]+)=(.*)$")
    set(musl_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  endif()
endforeach()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${KESTRO_MUSL_CPU})
set(CMAKE_C_COMPILER ${musl_gnu}-gcc)
set(CMAKE_CXX_COMPILER ${musl_gnu}-g++)

# Sections the link can drop one by one, and no unwind tables: nothing in kestro unwinds.
set(flags "-specs=${KESTRO_MUSL_SYSROOT}/musl.specs ${musl_flags} -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables -fno-unwind-tables")
# libstdc++'s headers come before musl's: theirs include the C library's with #include_next.
set(cxx_flags "")
string(REPLACE " " ";" cxx_include "${musl_cxx_include}")
foreach(dir IN LISTS cxx_include)
  string(APPEND cxx_flags " -isystem ${dir}")
endforeach()
# The compile flags go to every link too.
set(CMAKE_C_FLAGS_INIT "${flags}")
set(CMAKE_CXX_FLAGS_INIT "${flags}${cxx_flags} -include ${CMAKE_CURRENT_LIST_DIR}/musl-libstdc++.h")

# Only static linking: the musl here has no shared objects. No loader applies RELRO to a
# static executable, and its page alignment pads the file by up to 64 KiB.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,-z,norelro")

set(static_sysroot ${KESTRO_MUSL_SYSROOT})
include(${CMAKE_CURRENT_LIST_DIR}/static-sysroot.cmake)
