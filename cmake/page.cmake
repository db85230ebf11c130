# The web page in the native and Windows downloads. The page is built by
# Emscripten in a tree of its own (cmake --preset web); BRUSHCONV_PAGE names
# the page that build made, build-web/web/index.html, and this build carries
# it as brushconv.html: in the .deb under share/brushconv, with a desktop
# entry that offers it for brush files; at the top of the binary tarball;
# beside brushconv.exe in the Windows zip. Without it the packages leave the
# page out.
set(BRUSHCONV_PAGE "" CACHE FILEPATH
    "The web page that 'cmake --preset web' built (build-web/web/index.html), for the packages to carry")

set(BRUSHCONV_PAGE_CARRIED OFF)
if(EMSCRIPTEN)
  # The page's own build: its zip is the page.
  return()
elseif(NOT BRUSHCONV_PAGE)
  message(STATUS "no BRUSHCONV_PAGE: the packages leave out the web page "
                 "(build it with cmake --preset web, then configure with -DBRUSHCONV_PAGE=build-web/web/index.html)")
  return()
endif()
get_filename_component(page "${BRUSHCONV_PAGE}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
if(NOT EXISTS "${page}" OR IS_DIRECTORY "${page}")
  message(FATAL_ERROR "BRUSHCONV_PAGE: no page at ${page} (cmake --preset web && cmake --build --preset web builds it)")
endif()
set(BRUSHCONV_PAGE_CARRIED ON)

if(WIN32)
  install(FILES "${page}" DESTINATION . RENAME brushconv.html)
  return()
endif()

install(FILES "${page}" DESTINATION "${CMAKE_INSTALL_DATADIR}/brushconv" RENAME brushconv.html)
# The desktop entry names the page by its full path, known only when the
# files are installed: /usr in the .deb, whatever prefix cmake --install is
# given. The binary tarball, unpacked under any prefix, has no such path, so
# it carries no entry (cpack stages it under _CPack_Packages). A page opened
# from disk cannot read a file it is handed (browsers forbid it), so the
# entry opens the page alone and the file is dropped on it; the file's name
# is taken, and left unused, so that "Open with" offers the page for brush
# files.
set(entry_template "${PROJECT_SOURCE_DIR}/web/brushconv.desktop.in")
set(entry "${PROJECT_BINARY_DIR}/page/brushconv.desktop")
install(CODE "
  if(NOT CMAKE_INSTALL_PREFIX MATCHES \"/_CPack_Packages/\")
    set(PAGE_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/brushconv/brushconv.html\")
    configure_file(\"${entry_template}\" \"${entry}\" @ONLY)
    file(INSTALL \"${entry}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\")
  endif()
")
# Whoever unpacks the binary tarball finds the page at its top, beside the
# README.
install(FILES "${page}" DESTINATION . RENAME brushconv.html COMPONENT tarball_documents EXCLUDE_FROM_ALL)
