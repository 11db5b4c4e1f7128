# SPDX-License-Identifier: MIT
# Debian packages of the install, made as Debian's own are: `cmake --build BUILD --target deb`
# in a build whose prefix is /usr (scripts/package builds one for each architecture) writes
# BUILD/kestro_<version>-<revision>_<arch>.deb and, when the simulator is built, the
# kestro-sim one. cmake/debian-files.cmake does the work with dpkg's tools. The version is the
# project's; the Debian revision counts packagings of one version.
set(KESTRO_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the packages")
set(KESTRO_PACKAGE_MAINTAINER "" CACHE STRING
  "Maintainer of the packages, as Name <address>; empty: the one the environment names")
# The project has no web address yet: empty leaves the field out.
set(KESTRO_PACKAGE_HOMEPAGE "" CACHE STRING "Homepage of the packages (none if empty)")

find_program(KESTRO_DPKG_GENCONTROL dpkg-gencontrol)
if(NOT KESTRO_DPKG_GENCONTROL)
  return()
endif()

# As Debian's changelog tools find the maintainer: DEBFULLNAME (or NAME) and DEBEMAIL (or
# EMAIL), DEBEMAIL alone when it holds both; then git's user of the tree, then the author of
# its last commit.
function(kestro_maintainer variable)
  set(name "$ENV{DEBFULLNAME}")
  if("${name}" STREQUAL "")
    set(name "$ENV{NAME}")
  endif()
  set(address "$ENV{DEBEMAIL}")
  if("${address}" MATCHES "^(.+) <(.+)>$")
    set(${variable} "${address}" PARENT_SCOPE)
    return()
  endif()
  if("${address}" STREQUAL "")
    set(address "$ENV{EMAIL}")
  endif()
  if(NOT "${name}" STREQUAL "" AND NOT "${address}" STREQUAL "")
    set(${variable} "${name} <${address}>" PARENT_SCOPE)
    return()
  endif()
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} config user.name WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE name OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} config user.email WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE address OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT "${name}" STREQUAL "" AND NOT "${address}" STREQUAL "")
      set(${variable} "${name} <${address}>" PARENT_SCOPE)
      return()
    endif()
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 "--format=%an <%ae>"
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE author OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if("${author}" MATCHES "^.+ <.+@.+>$")
      set(${variable} "${author}" PARENT_SCOPE)
      return()
    endif()
  endif()
  set(${variable} "" PARENT_SCOPE)
endfunction()
set(maintainer "${KESTRO_PACKAGE_MAINTAINER}")
if("${maintainer}" STREQUAL "")
  kestro_maintainer(maintainer)
endif()

# The terminal library is opened at run time, so no executable names it and dpkg-shlibdeps
# cannot find it: kestro declares it.
set(curses_depends "")
if(KESTRO_CURSES_OPENED)
  string(REGEX MATCH "^lib([a-z]+)\\.so\\.([0-9]+)$" soname "${KESTRO_CURSES_SONAME}")
  if(NOT soname)
    message(FATAL_ERROR "No Debian package name for ${KESTRO_CURSES_SONAME}")
  endif()
  set(curses_depends "lib${CMAKE_MATCH_1}${CMAKE_MATCH_2} (>= 6.1), libtinfo${CMAKE_MATCH_2} (>= 6.1)")
endif()

# Debian's name of the target architecture, from the toolchain's multiarch triplet.
set(arch "")
find_program(KESTRO_DPKG_ARCHITECTURE dpkg-architecture)
if(KESTRO_DPKG_ARCHITECTURE AND CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(COMMAND ${KESTRO_DPKG_ARCHITECTURE} -t ${CMAKE_LIBRARY_ARCHITECTURE}
                  -q DEB_HOST_ARCH OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
endif()

set(packages kestro)
if(TARGET kestro-sim)
  list(APPEND packages kestro-sim)
endif()
string(JOIN , package_list ${packages})
add_custom_target(deb
  COMMAND ${CMAKE_COMMAND}
          -DKESTRO_SOURCE_DIR=${PROJECT_SOURCE_DIR} -DKESTRO_BUILD_DIR=${CMAKE_BINARY_DIR}
          -DKESTRO_PACKAGES=${package_list} -DKESTRO_VERSION=${PROJECT_VERSION}
          -DKESTRO_DEBIAN_REVISION=${KESTRO_DEBIAN_REVISION} -DKESTRO_ARCH=${arch}
          "-DKESTRO_MAINTAINER=${maintainer}" "-DKESTRO_HOMEPAGE=${KESTRO_PACKAGE_HOMEPAGE}"
          "-DKESTRO_CURSES_DEPENDS=${curses_depends}" -DKESTRO_STRIP=${CMAKE_STRIP}
          -P ${CMAKE_CURRENT_LIST_DIR}/debian-files.cmake
  VERBATIM)
add_dependencies(deb ${packages})
