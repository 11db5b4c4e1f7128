# SPDX-License-Identifier: MIT
# Static kestro with musl for 32-bit ARM, ARMv6KZ and later with soft float (Raspberry Pi Zero and 1).
set(KESTRO_MUSL_CPU armv6)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
