# SPDX-License-Identifier: MIT
# Static kestro with musl for 64-bit ARM (ARMv8-A).
set(KESTRO_MUSL_CPU aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
