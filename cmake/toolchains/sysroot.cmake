# SPDX-License-Identifier: MIT
# What the toolchain files share. A sysroot must exist before the compiler is checked, and its
# directory in the cache depends on what it is built from, so a preset cannot name it: the
# toolchain file asks the builder in scripts/lib, which answers at once when the cache holds it.
# The answer is kept in the build's cache (and handed to try_compile's projects); configure
# afresh (cmake --fresh) to ask again.
function(kestro_sysroot variable doc builder)
  if(NOT ${variable})
    execute_process(COMMAND ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../../scripts/lib/${builder} ${ARGN}
      OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "scripts/lib/${builder} ${ARGN} failed")
    endif()
    set(${variable} ${dir} CACHE PATH "${doc}")
    set(${variable} ${dir} PARENT_SCOPE)
  elseif(NOT EXISTS ${${variable}}/.ready)
    message(FATAL_ERROR "${${variable}} is no longer in the cache: configure afresh (cmake --fresh)")
  endif()
endfunction()

# A static kestro against the C library in `dir`, with the static ncurses in dir/ncurses:
# libraries and headers only from there, and kestro alone (the tests and the simulated device
# would need GoogleTest, libvterm and zlib built for it). Its test step runs this machine's
# end-to-end tests against the file.
macro(kestro_static_sysroot dir)
  set(CMAKE_FIND_ROOT_PATH ${dir}/ncurses ${dir})
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
  set(KESTRO_STATIC ON CACHE BOOL "Link kestro fully statically (C library and ncurses included)")
  set(BUILD_TESTING OFF CACHE BOOL "Build the tests (needs GoogleTest)" FORCE)
  set(KESTRO_BUILD_SIM OFF CACHE BOOL "Build and install kestro-sim, the simulated device")
  # libstdc++'s headers come before the C library's: theirs include it with #include_next.
  foreach(include IN LISTS cxx_include)
    string(APPEND CMAKE_CXX_FLAGS_INIT " -isystem ${include}")
  endforeach()
  string(APPEND CMAKE_CXX_FLAGS_INIT " -include ${CMAKE_CURRENT_LIST_DIR}/${libc}-libstdc++.h")
endmacro()
