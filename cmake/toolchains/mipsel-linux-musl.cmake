# SPDX-License-Identifier: MIT
# Static kestro with musl for 32-bit little-endian MIPS (MIPS32 release 2).
set(KESTRO_MUSL_CPU mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
