# SPDX-License-Identifier: MIT
# Static kestro with musl for x86-64.
set(KESTRO_MUSL_CPU x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
