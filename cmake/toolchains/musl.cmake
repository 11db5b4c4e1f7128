# SPDX-License-Identifier: MIT
# A static kestro against musl, with a static ncurses, for the CPU the preset describes:
# KESTRO_MUSL_CPU (its name), KESTRO_TRIPLET (Debian's cross compiler, which compiles and
# links against musl), KESTRO_MUSL_ARCH (the Debian architecture whose musl-dev is unpacked;
# empty: musl is built from source), KESTRO_MUSL_TRIPLET (musl's name for the target) and
# KESTRO_CPU_FLAGS (the target's baseline). scripts/lib/musl-sysroot prepares musl and ncurses.
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "${KESTRO_TRIPLET}")
set(CMAKE_C_COMPILER ${KESTRO_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KESTRO_TRIPLET}-g++)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTRO_TRIPLET KESTRO_CPU_FLAGS KESTRO_MUSL_SYSROOT)

include(${CMAKE_CURRENT_LIST_DIR}/sysroot.cmake)
kestro_sysroot(KESTRO_MUSL_SYSROOT "musl and ncurses for this CPU" musl-sysroot
  cpu=${KESTRO_MUSL_CPU} gnu=${KESTRO_TRIPLET} arch=${KESTRO_MUSL_ARCH}
  musl=${KESTRO_MUSL_TRIPLET} "flags=${KESTRO_CPU_FLAGS}")
file(STRINGS ${KESTRO_MUSL_SYSROOT}/cxx_include cxx_include)

# Sections the link can drop one by one, and no unwind tables: nothing in kestro unwinds.
# The compile flags go to every link too.
set(CMAKE_C_FLAGS_INIT "-specs=${KESTRO_MUSL_SYSROOT}/musl.specs ${KESTRO_CPU_FLAGS} -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables -fno-unwind-tables")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")
# Only static linking: the musl here has no shared objects. No loader applies RELRO to a
# static executable, and its page alignment pads the file by up to 64 KiB.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,-z,norelro")
set(libc musl)
kestro_static_sysroot(${KESTRO_MUSL_SYSROOT})
