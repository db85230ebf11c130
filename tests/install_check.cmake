# Installs the build into a fresh prefix and checks what lands there: the
# program (which must run and report the project's version), the manual
# page, compressed (which must carry the same version and format without
# warnings), the license as the copyright file and a changelog whose newest
# entry is the project's version.
#
#   cmake -DBUILD_DIR=... -DPREFIX=... -DVERSION=... -P install_check.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${installed}")
endif()

set(program "${PREFIX}/bin/brushconv")
set(page_gz "${PREFIX}/share/man/man1/brushconv.1.gz")
set(copyright "${PREFIX}/share/doc/brushconv/copyright")
set(changelog_gz "${PREFIX}/share/doc/brushconv/changelog.gz")
foreach(path IN ITEMS "${program}" "${page_gz}" "${copyright}" "${changelog_gz}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()

execute_process(COMMAND "${program}" --version OUTPUT_VARIABLE said RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT said STREQUAL "brushconv ${VERSION}\n")
  message(FATAL_ERROR "installed program says '${said}' (status ${status}), not 'brushconv ${VERSION}'")
endif()

find_program(GZIP gzip REQUIRED)
function(gunzip from to)
  execute_process(COMMAND "${GZIP}" -dc "${from}" OUTPUT_FILE "${to}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "not a gzip file: ${from}")
  endif()
endfunction()
set(page "${PREFIX}/brushconv.1")
set(changelog "${PREFIX}/changelog")
gunzip("${page_gz}" "${page}")
gunzip("${changelog_gz}" "${changelog}")

file(STRINGS "${changelog}" newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^brushconv \\(${VERSION}\\) ")
  message(FATAL_ERROR "the changelog's newest entry is not version ${VERSION}: ${newest} "
                      "(CHANGELOG.md needs a section for it)")
endif()
file(READ "${copyright}" text)
if(NOT text MATCHES "\nLicense: Expat\n Permission is hereby granted")
  message(FATAL_ERROR "the copyright file does not hold the license text:\n${text}")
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
