# Installs the build into a fresh prefix and checks what lands there: the
# program (which must run and report the project's version), the manual
# page, compressed (which must carry the same version and format without
# warnings), the license as the copyright file and a changelog whose newest
# entry is the project's version; the project's address (HOMEPAGE) in the
# manual page and --help; and, when the build carries the web page
# (PAGE_CARRIED), the page and the desktop entry and launcher that open it
# from where they were installed; and the example (EXAMPLE, its source),
# which the installed program converts and the manual page names.
#
#   cmake -DBUILD_DIR=... -DPREFIX=... -DVERSION=... -DHOMEPAGE=... -DPAGE_CARRIED=ON|OFF -DEXAMPLE=...
#         -P install_check.cmake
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
set(example "${PREFIX}/share/doc/brushconv/examples/smiley.brush")
foreach(path IN ITEMS "${program}" "${page_gz}" "${copyright}" "${changelog_gz}" "${example}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()

execute_process(COMMAND "${program}" --version OUTPUT_VARIABLE said RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT said STREQUAL "brushconv ${VERSION}\n")
  message(FATAL_ERROR "installed program says '${said}' (status ${status}), not 'brushconv ${VERSION}'")
endif()

execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${example}" "${EXAMPLE}" RESULT_VARIABLE differs)
execute_process(COMMAND "${program}" -o "${PREFIX}/smiley.pbm" "${example}" RESULT_VARIABLE status ERROR_VARIABLE said)
if(differs OR NOT status EQUAL 0)
  message(FATAL_ERROR "the installed example is not ${EXAMPLE}, or does not convert (status ${status}): ${said}")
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

file(READ "${page}" text)
string(FIND "${text}" "/usr/share/doc/brushconv/examples/smiley.brush" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the manual page does not say where the example is installed")
endif()
string(FIND "${text}" "${HOMEPAGE}" at)
if(at EQUAL -1 OR text MATCHES "@[A-Z_]+@")
  message(FATAL_ERROR "the manual page does not name the project's address ${HOMEPAGE}, or holds a placeholder")
endif()
execute_process(COMMAND "${program}" --help OUTPUT_VARIABLE said)
string(FIND "${said}" "${HOMEPAGE}\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "--help does not name the project's address ${HOMEPAGE}:\n${said}")
endif()

set(html "${PREFIX}/share/brushconv/brushconv.html")
set(entry "${PREFIX}/share/applications/brushconv.desktop")
if(PAGE_CARRIED)
  foreach(path IN ITEMS "${html}" "${entry}")
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "the build carries the web page, but this is not installed: ${path}")
    endif()
  endforeach()
  file(READ "${html}" text)
  string(FIND "${text}" "${HOMEPAGE}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the installed web page does not name the project's address ${HOMEPAGE}")
  endif()
  # The entry runs the launcher this install put beside it, which opens
  # the page where this install put it (tests/open_with.py runs them).
  set(launcher "${PREFIX}/libexec/brushconv/open-in-page")
  file(STRINGS "${entry}" exec REGEX "^Exec=")
  if(NOT exec STREQUAL "Exec=\"${launcher}\" %f" OR NOT EXISTS "${launcher}")
    message(FATAL_ERROR "the desktop entry does not run ${launcher}: ${exec}")
  endif()
  file(STRINGS "${launcher}" named REGEX "^page=")
  if(NOT named STREQUAL "page='${html}'")
    message(FATAL_ERROR "the launcher does not open ${html}: ${named}")
  endif()
  file(STRINGS "${entry}" types REGEX "^MimeType=")
  if(NOT types MATCHES "^MimeType=image/x-brush[\\;]*$")
    message(FATAL_ERROR "the desktop entry is not offered for brush files: ${types}")
  endif()
elseif(EXISTS "${html}" OR EXISTS "${entry}")
  message(FATAL_ERROR "the build carries no web page, yet installs ${html} or ${entry}")
endif()

find_program(GROFF groff)
if(GROFF)
  execute_process(COMMAND "${GROFF}" -ww -z -t -man "${page}" ERROR_VARIABLE warnings RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "groff warns about the manual page:\n${warnings}")
  endif()
endif()
file(REMOVE_RECURSE "${PREFIX}")
