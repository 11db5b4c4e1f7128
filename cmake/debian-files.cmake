# SPDX-License-Identifier: MIT
# Makes the Debian packages of a build as debhelper would: each install component staged in
# BUILD/debian/PACKAGE, stripped, with Debian's files added; dpkg-shlibdeps and
# dpkg-gencontrol write its control file, and dpkg-deb packs it with xz. Run by the build's
# `deb` target (cmake/package.cmake), which passes the settings. Dates come from
# SOURCE_DATE_EPOCH when it is set, so a rebuild is identical.
string(REPLACE , ";" packages "${KESTRO_PACKAGES}")
set(version ${KESTRO_VERSION}-${KESTRO_DEBIAN_REVISION})
set(debian ${KESTRO_BUILD_DIR}/debian)
if(KESTRO_MAINTAINER STREQUAL "")
  message(FATAL_ERROR "No maintainer for the packages: set KESTRO_PACKAGE_MAINTAINER=\"Name "
    "<address>\" (or DEBFULLNAME and DEBEMAIL)")
endif()
if(NOT KESTRO_ARCH STREQUAL "")
  # dpkg-gencontrol and dpkg-shlibdeps read the architecture they build for from here.
  set(ENV{DEB_HOST_ARCH} ${KESTRO_ARCH})
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed)
  if(failed)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "Failed: ${command}")
  endif()
endfunction()

function(write_file path text)
  file(WRITE ${path} "${text}")
  file(CHMOD ${path} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

# The source package's files, which every binary package is made from.
file(REMOVE_RECURSE ${debian})
file(MAKE_DIRECTORY ${debian})
set(depends "\${shlibs:Depends}")
if(NOT KESTRO_CURSES_DEPENDS STREQUAL "")
  string(APPEND depends ", ${KESTRO_CURSES_DEPENDS}")
endif()
set(homepage "")
if(NOT KESTRO_HOMEPAGE STREQUAL "")
  set(homepage "Homepage: ${KESTRO_HOMEPAGE}\n")
endif()
write_file(${debian}/control "Source: kestro
Section: comm
Priority: optional
Maintainer: ${KESTRO_MAINTAINER}
${homepage}
Package: kestro
Architecture: any
Depends: ${depends}
Suggests: kestro-sim
Description: small interactive serial-port terminal
 kestro talks to a serial device, such as the USB-serial adapter of an
 embedded board: a full-screen view with scroll-back, a hexadecimal view and a
 dump of what arrived to a file, or a line mode that needs no terminal library.

Package: kestro-sim
Architecture: any
Depends: \${shlibs:Depends}
Description: simulated serial device for trying kestro without hardware
 kestro-sim plays the serial console of a small embedded board on a
 pseudo-terminal: a boot log and a shell, a flood of text, an echo, or the
 replay of a file. It lets kestro, or any other serial terminal, be tried and
 tested without a board.
")

string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
write_file(${debian}/changelog "kestro (${version}) unstable; urgency=medium

  * Package of kestro ${KESTRO_VERSION}, built from its source tree.

 -- ${KESTRO_MAINTAINER}  ${date}
")

# The machine-readable copyright format, the licence text from LICENSE (Debian calls MIT
# Expat), each line indented and blank lines written as a dot.
file(STRINGS ${KESTRO_SOURCE_DIR}/LICENSE licence)
set(holders "")
set(text "")
foreach(line IN LISTS licence)
  if(line MATCHES "^Copyright \\(c\\) (.*)$")
    set(holders ${CMAKE_MATCH_1})
  elseif(line STREQUAL "" AND NOT text STREQUAL "")
    string(APPEND text " .\n")
  elseif(NOT line STREQUAL "" AND NOT line STREQUAL "MIT License")
    string(APPEND text " ${line}\n")
  endif()
endforeach()
if(NOT holders)
  message(FATAL_ERROR "LICENSE names no copyright holder")
endif()
write_file(${debian}/copyright "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: kestro

Files: *
Copyright: ${holders}
License: Expat
${text}")

foreach(package IN LISTS packages)
  set(root ${debian}/${package})
  set(doc ${root}/usr/share/doc/${package})
  run(${CMAKE_COMMAND} -E env DESTDIR=${root}
      ${CMAKE_COMMAND} --install ${KESTRO_BUILD_DIR} --component ${package} --prefix /usr --strip)

  # As Debian strips: the compiler's notes go too.
  file(GLOB programs ${root}/usr/bin/*)
  foreach(program IN LISTS programs)
    run(${KESTRO_STRIP} --remove-section=.comment --remove-section=.note ${program})
  endforeach()
  file(GLOB pages ${root}/usr/share/man/man*/*.[1-9])
  foreach(page IN LISTS pages)
    run(gzip -9nf ${page})
  endforeach()

  file(MAKE_DIRECTORY ${doc})
  configure_file(${debian}/copyright ${doc}/copyright COPYONLY)
  configure_file(${debian}/changelog ${doc}/changelog.Debian COPYONLY)
  run(gzip -9nf ${doc}/changelog.Debian)
  # The packages are not uploaded to Debian, so there is no bug asking for them to close.
  # lintian only looks for one in the first revision.
  if(KESTRO_DEBIAN_REVISION STREQUAL 1)
    file(MAKE_DIRECTORY ${root}/usr/share/lintian/overrides)
    write_file(${root}/usr/share/lintian/overrides/${package}
      "${package}: initial-upload-closes-no-bugs\n")
  endif()

  # The control file: the libraries the executables link, as dpkg-shlibdeps names their
  # packages, and the size and fields dpkg-gencontrol adds.
  file(MAKE_DIRECTORY ${root}/DEBIAN)
  run(dpkg-shlibdeps -T${debian}/${package}.substvars ${programs}
      WORKING_DIRECTORY ${KESTRO_BUILD_DIR})
  run(dpkg-gencontrol -p${package} -c${debian}/control -l${debian}/changelog
      -T${debian}/${package}.substvars -P${root} -f${debian}/files
      WORKING_DIRECTORY ${KESTRO_BUILD_DIR})

  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${root} ${root}/usr/*)
  list(SORT files)
  set(sums "")
  foreach(file IN LISTS files)
    file(MD5 ${root}/${file} sum)
    string(APPEND sums "${sum}  ${file}\n")
  endforeach()
  write_file(${root}/DEBIAN/md5sums "${sums}")

  run(dpkg-deb --root-owner-group -Zxz --build ${root} ${KESTRO_BUILD_DIR})
endforeach()
