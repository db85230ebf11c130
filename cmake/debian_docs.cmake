# Makes, in OUTPUT_DIR, the documents that a Debian system keeps beside the
# program: copyright (the machine-readable form, holding the text of
# LICENSE), changelog.gz (CHANGELOG.md in Debian's changelog form, signed by
# the maintainer named in MAINTAINER_FILE) and brushconv.1.gz (the manual
# page), compressed by gzip -9n, which records no name and no time, so that
# the same sources make the same bytes.
#
#   cmake -DSOURCE_DIR=... -DOUTPUT_DIR=... -DMAINTAINER_FILE=... -DPROJECT_HOMEPAGE_URL=... [-DGZIP=...]
#         -P debian_docs.cmake
#
# The manual page names the project's address, PROJECT_HOMEPAGE_URL, where
# its source says @PROJECT_HOMEPAGE_URL@.
#
# Without gzip, CMake compresses, and its files carry the time they were made.

file(READ "${MAINTAINER_FILE}" maintainer)
string(STRIP "${maintainer}" maintainer)

# Lines of a text file as a list that keeps empty lines and semicolons.
function(read_lines path out)
  file(READ "${path}" text)
  string(ASCII 31 unit_separator)
  string(REPLACE ";" "${unit_separator}" text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(write_text path text)
  string(ASCII 31 unit_separator)
  string(REPLACE "${unit_separator}" ";" text "${text}")
  file(WRITE "${path}" "${text}")
endfunction()

function(compress from to)
  if(GZIP)
    execute_process(COMMAND "${GZIP}" -9nc "${from}" OUTPUT_FILE "${to}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "gzip failed on ${from}: ${status}")
    endif()
  else()
    file(ARCHIVE_CREATE OUTPUT "${to}" PATHS "${from}" FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
  endif()
endfunction()

# "Tue, 15 Dec 2026 00:00:00 +0000" for 2026-12-15; the day of the week by
# Sakamoto's method.
function(changelog_date year month day out)
  math(EXPR month "${month}")  # no leading zero, for the list index
  math(EXPR day "${day}")
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  set(y ${year})
  if(month LESS 3)
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR index "${month} - 1")
  list(GET offsets ${index} offset)
  math(EXPR weekday "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${offset} + ${day}) % 7")
  set(weekdays Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET weekdays ${weekday} weekday)
  list(GET months ${index} month_name)
  if(day LESS 10)
    set(day "0${day}")
  endif()
  set(${out} "${weekday}, ${day} ${month_name} ${year} 00:00:00 +0000" PARENT_SCOPE)
endfunction()

# copyright: the notice and the license text of LICENSE, which the
# machine-readable form calls Expat.
read_lines("${SOURCE_DIR}/LICENSE" lines)
set(holder "")
set(license "")
foreach(line IN LISTS lines)
  if(line MATCHES "^Copyright \\([cC]\\) (.+)$")
    set(holder "${CMAKE_MATCH_1}")
  elseif(holder AND (license OR NOT line STREQUAL ""))
    if(line STREQUAL "")
      string(APPEND license " .\n")
    else()
      string(APPEND license " ${line}\n")
    endif()
  endif()
endforeach()
string(REGEX REPLACE "( \\.\n)+$" "" license "${license}")
if(NOT holder OR NOT license)
  message(FATAL_ERROR "LICENSE has no 'Copyright (c) ...' line followed by the license text")
endif()
write_text("${OUTPUT_DIR}/copyright"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: brushconv

Files: *
Copyright: ${holder}
License: Expat

License: Expat
${license}")

# changelog: each "## VERSION (YYYY-MM-DD)" section of CHANGELOG.md becomes
# an entry; its "- " items become "  * " items, their two-space continuation
# lines four-space ones.
read_lines("${SOURCE_DIR}/CHANGELOG.md" lines)
set(changelog "")
set(trailer "")
foreach(line IN LISTS lines)
  if(line MATCHES "^## ([^ ]+) \\(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])\\)$")
    set(version "${CMAKE_MATCH_1}")
    changelog_date(${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4} date)
    string(APPEND changelog "${trailer}brushconv (${version}) unstable; urgency=medium\n\n")
    set(trailer "\n -- ${maintainer}  ${date}\n\n")
  elseif(NOT trailer OR line STREQUAL "")
    # before the first version, or between items
  elseif(line MATCHES "^- (.*)$")
    string(APPEND changelog "  * ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^  ([^ ].*)$")
    string(APPEND changelog "    ${CMAKE_MATCH_1}\n")
  else()
    message(FATAL_ERROR "CHANGELOG.md: not an item or its continuation: '${line}'")
  endif()
endforeach()
if(NOT trailer)
  message(FATAL_ERROR "CHANGELOG.md has no '## VERSION (YYYY-MM-DD)' section")
endif()
string(REGEX REPLACE "\n\n$" "\n" trailer "${trailer}")
write_text("${OUTPUT_DIR}/changelog" "${changelog}${trailer}")

compress("${OUTPUT_DIR}/changelog" "${OUTPUT_DIR}/changelog.gz")
if(NOT PROJECT_HOMEPAGE_URL)
  message(FATAL_ERROR "debian_docs.cmake needs PROJECT_HOMEPAGE_URL, the address the manual page names")
endif()
configure_file("${SOURCE_DIR}/doc/brushconv.1" "${OUTPUT_DIR}/brushconv.1" @ONLY)
compress("${OUTPUT_DIR}/brushconv.1" "${OUTPUT_DIR}/brushconv.1.gz")
