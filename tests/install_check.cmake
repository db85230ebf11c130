# Installs the build into a fresh prefix and checks what lands there: the
# program (which must run and report the project's version) and the manual
# page (which must carry the same version and format without warnings).
#
#   cmake -DBUILD_DIR=... -DPREFIX=... -DVERSION=... -P install_check.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${installed}")
endif()

set(program "${PREFIX}/bin/brushconv")
set(page "${PREFIX}/share/man/man1/brushconv.1")
foreach(path IN ITEMS "${program}" "${page}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()

execute_process(COMMAND "${program}" --version OUTPUT_VARIABLE said RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT said STREQUAL "brushconv ${VERSION}\n")
  message(FATAL_ERROR "installed program says '${said}' (status ${status}), not 'brushconv ${VERSION}'")
endif()

file(STRINGS "${page}" title REGEX "^\\.TH ")
if(NOT title MATCHES "\"brushconv ${VERSION}\"")
  message(FATAL_ERROR "the manual page's title line does not carry version ${VERSION}: ${title}")
endif()

find_program(GROFF groff)
if(GROFF)
  execute_process(COMMAND "${GROFF}" -ww -z -t -man "${page}" ERROR_VARIABLE warnings RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "groff warns about the manual page:\n${warnings}")
  endif()
endif()
file(REMOVE_RECURSE "${PREFIX}")
