# Installs the loader's component and the MIME type's into a fresh prefix
# and checks that their three files land there and work from there:
# gdk-pixbuf's own tool lists the installed module with the brush type, and
# the MIME database builds from the installed type.
#
#   cmake -DBUILD_DIR=... -DPREFIX=... -DMODULEDIR=... -DQUERY_LOADERS=... -DUPDATE_MIME_DATABASE=...
#         [-DPRELOAD=...] -P install_check.cmake
#
# PRELOAD: the sanitizers' runtimes, which the system's tool needs loaded
# first to load an instrumented module.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${PREFIX}")
foreach(component IN ITEMS pixbuf mime)
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}" --component ${component}
                  RESULT_VARIABLE installed OUTPUT_QUIET)
  if(NOT installed EQUAL 0)
    message(FATAL_ERROR "cmake --install --component ${component} failed: ${installed}")
  endif()
endforeach()

if(IS_ABSOLUTE "${MODULEDIR}")
  message(FATAL_ERROR "the module folder is absolute (${MODULEDIR}): it would not install under the prefix")
endif()
set(module "${PREFIX}/${MODULEDIR}/libpixbufloader-brush.so")
foreach(path IN ITEMS "${module}" "${PREFIX}/share/mime/packages/brushconv.xml"
                      "${PREFIX}/share/thumbnailers/brushconv.thumbnailer"
                      "${PREFIX}/share/doc/brushconv-pixbuf/copyright")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()

set(run_tool "")
if(PRELOAD)
  set(run_tool "${CMAKE_COMMAND}" -E env "LD_PRELOAD=${PRELOAD}" ASAN_OPTIONS=detect_leaks=0)
endif()
execute_process(COMMAND ${run_tool} "${QUERY_LOADERS}" "${module}" OUTPUT_VARIABLE listed RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT listed MATCHES "\"brush\" [0-9]+ \"gdk-pixbuf\"" OR NOT listed MATCHES "\"image/x-brush\"")
  message(FATAL_ERROR "gdk-pixbuf does not list the installed module as the brush loader:\n${listed}")
endif()

# With the prefix's share folder as the user's, where the tool expects it.
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "XDG_DATA_HOME=${PREFIX}/share"
                        "${UPDATE_MIME_DATABASE}" "${PREFIX}/share/mime" RESULT_VARIABLE status
                ERROR_VARIABLE complaints)
if(NOT status EQUAL 0 OR complaints)
  message(FATAL_ERROR "the installed MIME type does not build a database: ${complaints}")
endif()
file(STRINGS "${PREFIX}/share/mime/types" types)
if(NOT "image/x-brush" IN_LIST types)
  message(FATAL_ERROR "the MIME database built from the installed files lacks image/x-brush")
endif()
