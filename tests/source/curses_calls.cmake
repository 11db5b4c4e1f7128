# SPDX-License-Identifier: MIT
# Fails on a qualified call of the terminal library (`::wgetch(`) in the files that FILES
# matches: one that compiles in a screen file without the lock, since only the bare name is
# hidden. The names are those of the call list in the screen's private index, INDEX.
#   cmake -DINDEX=src/screen/internal.h "-DFILES=src/screen/*.cpp;src/screen/*.h" -P curses_calls.cmake
cmake_minimum_required(VERSION 3.20)
file(READ ${INDEX} index)
string(REGEX MATCH "#define KESTRO_CURSES_CALLS\\(X\\)([^\n]*\\\\\n)*[^\n]*" list "${index}")
string(REGEX MATCHALL "X\\(([A-Za-z_0-9]+)\\)" calls "${list}")
list(TRANSFORM calls REPLACE "X\\(([A-Za-z_0-9]+)\\)" "\\1")
list(LENGTH calls count)
if(count LESS 10)
  message(FATAL_ERROR "no call list found in ${INDEX}")
endif()
list(JOIN calls "|" names)

file(GLOB files ${FILES})
if(NOT files)
  message(FATAL_ERROR "no file matches ${FILES}")
endif()
set(found)
foreach(file ${files})
  # One list item per line: the characters that a CMake list would split on or keep together
  # go first.
  file(READ ${file} text)
  string(REGEX REPLACE "[][;\\]" "_" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(line MATCHES "^[ \t]*//")
      continue()
    endif()
    if(line MATCHES "::[ \t]*(${names})[ \t]*\\(")
      string(APPEND found "\n  ${file}:${number}: ::${CMAKE_MATCH_1}( calls the library past its lock")
    endif()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "qualified curses calls, which the lock cannot stop:${found}")
endif()
list(LENGTH files checked)
message(STATUS "${count} curses names, ${checked} files: no qualified call")
