# SPDX-License-Identifier: MIT
# A Debian package of the install, through CPack: `cpack -G DEB` in a build whose prefix is
# /usr (scripts/package builds one for each architecture). The version is the project's; the
# Debian revision counts packagings of one version.
set(KESTRO_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the package")
# A placeholder: whoever distributes the package puts their own name and address here.
set(KESTRO_PACKAGE_MAINTAINER "kestro developers <kestro@example.org>" CACHE STRING
  "Maintainer of the package, as Name <address>")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KESTRO_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KESTRO_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small interactive serial-port terminal")
# The synopsis above is the first line; this is the long description under it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "kestro talks to a serial device, such as the USB-serial adapter of an
embedded board: a full-screen view with scroll-back, a hexadecimal view and a
dump of what arrived to a file, or a line mode that needs no terminal library.")
if(TARGET kestro-sim)
  string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "\nkestro-sim, a simulated serial device on a pseudo-terminal, comes with it.")
endif()

# The C library (and the C++ one for kestro-sim) as dpkg-shlibdeps finds them. The terminal
# library is opened at run time, so no executable names it: it is declared here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(KESTRO_CURSES_OPENED)
  string(REGEX MATCH "^lib([a-z]+)\\.so\\.([0-9]+)$" soname "${KESTRO_CURSES_SONAME}")
  if(NOT soname)
    message(FATAL_ERROR "No Debian package name for ${KESTRO_CURSES_SONAME}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "lib${CMAKE_MATCH_1}${CMAKE_MATCH_2} (>= 6.1), libtinfo${CMAKE_MATCH_2} (>= 6.1)")
endif()

# Debian's name of the target architecture, from the toolchain's multiarch triplet.
find_program(KESTRO_DPKG_ARCHITECTURE dpkg-architecture)
if(KESTRO_DPKG_ARCHITECTURE AND CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(COMMAND ${KESTRO_DPKG_ARCHITECTURE} -t ${CMAKE_LIBRARY_ARCHITECTURE}
                  -q DEB_HOST_ARCH OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
  if(arch)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${arch})
  endif()
endif()

# The copyright file, the Debian changelog and compressed manual pages, added to the staged
# install before it is packed.
set(CPACK_KESTRO_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_KESTRO_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian-files.cmake)
include(CPack)
