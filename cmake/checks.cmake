# SPDX-License-Identifier: MIT
# The checks of the executable in every preset's test step: what it needs at run time (none of
# a sanitizer's run-time libraries), its size budget where the preset gives one, and for a
# static file of another C library this machine's end-to-end tests run against it.
enable_testing()
set(size_budget ${PROJECT_SOURCE_DIR}/scripts/size-budget)
if(NOT KESTRO_SANITIZE)
  add_test(NAME kestro.Libraries COMMAND ${size_budget} --libraries ${CMAKE_BINARY_DIR})
endif()
set(KESTRO_SIZE_BUDGET "" CACHE STRING "The stripped executable's budget in bytes (none if empty)")
if(KESTRO_SIZE_BUDGET)
  add_test(NAME kestro.SizeBudget COMMAND ${size_budget} ${CMAKE_BINARY_DIR})
endif()

set(KESTRO_E2E_BUILD "" CACHE PATH "This machine's end-to-end tests, run against this kestro")
if(NOT KESTRO_E2E_BUILD)
  return()
endif()
# The file that is tested: the release file, stripped, where the preset names one.
set(file $<TARGET_FILE:kestro>)
if(KESTRO_RELEASE_FILE)
  add_custom_command(OUTPUT ${KESTRO_RELEASE_FILE} DEPENDS kestro
    COMMAND ${CMAKE_STRIP} -o ${KESTRO_RELEASE_FILE} $<TARGET_FILE:kestro> VERBATIM)
  add_custom_target(kestro_release_file ALL DEPENDS ${KESTRO_RELEASE_FILE})
  set(file ${KESTRO_RELEASE_FILE})
endif()
# The C library's own error texts, which the tests expect.
set_target_properties(kestro_strerror PROPERTIES EXCLUDE_FROM_ALL OFF)
add_test(NAME kestro.EndToEndBuild COMMAND ${CMAKE_COMMAND} --workflow --preset e2e
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
add_test(NAME kestro.EndToEnd COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${KESTRO_E2E_BUILD}
  -L end-to-end --output-on-failure --no-tests=error)
set(environment KESTRO_E2E_BINARY=${file} KESTRO_E2E_STRERROR=$<TARGET_FILE:kestro_strerror>
  KESTRO_E2E_BUILT_IN_TERMINALS=1)
if(KESTRO_QEMU_CPU)
  # The oldest processor the file is built for, where qemu's default is newer.
  list(APPEND environment QEMU_CPU=${KESTRO_QEMU_CPU})
endif()
set_tests_properties(kestro.EndToEndBuild PROPERTIES FIXTURES_SETUP e2e_build TIMEOUT 900)
set_tests_properties(kestro.EndToEnd PROPERTIES FIXTURES_REQUIRED e2e_build TIMEOUT 1800
  ENVIRONMENT "${environment}")
