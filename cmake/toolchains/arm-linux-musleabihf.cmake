# SPDX-License-Identifier: MIT
# Static kestro with musl for 32-bit ARM, ARMv7-A with VFPv3-D16 (Debian's armhf baseline).
set(KESTRO_MUSL_CPU armhf)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
