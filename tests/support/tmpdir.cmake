# SPDX-License-Identifier: MIT
# The temporary directory the tests of a build run in (tests/CMakeLists.txt):
#   cmake -DDIR=PATH -DSTEP=make -P tmpdir.cmake    makes it anew and empty, before the first
#   cmake -DDIR=PATH -DSTEP=check -P tmpdir.cmake   after the last: fails, naming each, if any
#       test left something in it, and removes it either way
if(STEP STREQUAL "make")
  file(REMOVE_RECURSE "${DIR}")
  file(MAKE_DIRECTORY "${DIR}")
  # Tests that run a copy of kestro as another user need the way to it open.
  file(CHMOD "${DIR}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
  return()
endif()
file(GLOB_RECURSE left LIST_DIRECTORIES true RELATIVE "${DIR}" "${DIR}/*")
file(REMOVE_RECURSE "${DIR}")
if(left)
  list(SORT left)
  list(JOIN left "\n  " shown)
  message(FATAL_ERROR "The tests left in TMPDIR (${DIR}):\n  ${shown}")
endif()
