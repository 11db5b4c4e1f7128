# SPDX-License-Identifier: MIT
# Run by CPack on the staged install: what Debian's policy adds to a package beyond the
# install itself. Dates come from SOURCE_DATE_EPOCH when it is set, so a rebuild is identical.
set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
set(doc ${root}/share/doc/${CPACK_PACKAGE_NAME})
set(version ${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
file(MAKE_DIRECTORY ${doc})

function(write_file path text)
  file(WRITE ${path} "${text}")
  file(CHMOD ${path} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

function(compress path)
  execute_process(COMMAND gzip -9nf ${path} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip failed on ${path}")
  endif()
endfunction()

# The machine-readable copyright format, the licence text from LICENSE (Debian calls MIT
# Expat), each line indented and blank lines written as a dot.
file(STRINGS ${CPACK_KESTRO_SOURCE_DIR}/LICENSE licence)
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
write_file(${doc}/copyright "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${CPACK_PACKAGE_NAME}

Files: *
Copyright: ${holders}
License: Expat
${text}")

string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
write_file(${doc}/changelog.Debian "${CPACK_PACKAGE_NAME} (${version}) unstable; urgency=medium

  * Package of kestro ${CPACK_PACKAGE_VERSION}, built from its source tree.

 -- ${CPACK_PACKAGE_CONTACT}  ${date}
")
compress(${doc}/changelog.Debian)

# The package is not uploaded to Debian, so there is no bug asking for it to close. lintian
# only looks for one in the first revision.
if(CPACK_DEBIAN_PACKAGE_RELEASE STREQUAL 1)
  file(MAKE_DIRECTORY ${root}/share/lintian/overrides)
  write_file(${root}/share/lintian/overrides/${CPACK_PACKAGE_NAME}
    "${CPACK_PACKAGE_NAME}: initial-upload-closes-no-bugs\n")
endif()

# As Debian strips: the compiler's notes go too.
file(GLOB programs ${root}/bin/*)
foreach(program IN LISTS programs)
  execute_process(COMMAND ${CPACK_KESTRO_STRIP} --remove-section=.comment
                  --remove-section=.note ${program} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${CPACK_KESTRO_STRIP} failed on ${program}")
  endif()
endforeach()

file(GLOB pages ${root}/share/man/man*/*.[1-9])
foreach(page IN LISTS pages)
  compress(${page})
endforeach()
