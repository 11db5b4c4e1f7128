# SPDX-License-Identifier: MIT
# Removes what the last full `cmake --install` of a build laid out, under the DESTDIR of that
# install: `cmake -P BUILD/uninstall.cmake` (written by the configure step, it sets
# KESTRO_BUILD_DIR and includes this file) or `cmake --build BUILD --target uninstall`, with
# DESTDIR set as it was for the install. install_manifest.txt names the files without
# DESTDIR, so the install also writes install_record.txt: its DESTDIR on the first line, then
# the manifest's files. Nothing is removed unless the manifest is the recorded one and DESTDIR
# is the recorded one.
set(manifest ${KESTRO_BUILD_DIR}/install_manifest.txt)
set(record ${KESTRO_BUILD_DIR}/install_record.txt)
if(NOT EXISTS ${manifest} OR NOT EXISTS ${record})
  message(FATAL_ERROR "Nothing to uninstall: ${KESTRO_BUILD_DIR} has no record of a full install")
endif()

# A trailing slash makes no other DESTDIR.
function(trim_destdir variable value)
  string(REGEX REPLACE "/+$" "" value "${value}")
  set(${variable} "${value}" PARENT_SCOPE)
endfunction()

file(STRINGS ${manifest} files)
file(STRINGS ${record} recorded)
list(POP_FRONT recorded recorded_destdir)
string(REGEX REPLACE "^DESTDIR=" "" recorded_destdir "${recorded_destdir}")
trim_destdir(recorded_destdir "${recorded_destdir}")
trim_destdir(destdir "$ENV{DESTDIR}")
if(NOT files STREQUAL recorded)
  message(FATAL_ERROR "${manifest} is not the manifest of the recorded install "
    "(a partial install since?); nothing removed")
endif()
if(NOT destdir STREQUAL recorded_destdir)
  foreach(side recorded_destdir destdir)
    if(${side} STREQUAL "")
      set(${side} "no DESTDIR")
    else()
      set(${side} "DESTDIR=${${side}}")
    endif()
  endforeach()
  message(FATAL_ERROR "The install was made with ${recorded_destdir}, this run has ${destdir}; "
    "nothing removed")
endif()

foreach(file IN LISTS files)
  if(NOT IS_ABSOLUTE "${file}")
    message(FATAL_ERROR "${manifest} names a relative path, ${file}; nothing more removed")
  endif()
  set(path "${destdir}${file}")
  if(IS_SYMLINK "${path}" OR EXISTS "${path}")
    if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
      message(FATAL_ERROR "${path} is a directory now; nothing more removed")
    endif()
    message(STATUS "Removing: ${path}")
    file(REMOVE "${path}")
    if(IS_SYMLINK "${path}" OR EXISTS "${path}")
      message(FATAL_ERROR "${path} could not be removed")
    endif()
  else()
    message(STATUS "Not there: ${path}")
  endif()
endforeach()
file(REMOVE ${record})
