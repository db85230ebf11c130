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
# The launcher below asks for the browser through sensible-browser.
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_DEPENDS "sensible-utils")
# The desktop entry, offered for brush files, runs a small launcher that
# shows the file it is given in the page (web/open-in-page.in: a page opened
# from disk cannot read a file it is only told the name of, so the launcher
# hands it a private copy of itself holding the file). Both name installed
# paths, known only when the files are installed: /usr in the .deb,
# whatever prefix cmake --install is given. The binary tarball, unpacked
# under any prefix, has no such paths, so it carries neither (cpack stages
# it under _CPack_Packages).
set(entry_template "${PROJECT_SOURCE_DIR}/web/brushconv.desktop.in")
set(launcher_template "${PROJECT_SOURCE_DIR}/web/open-in-page.in")
set(entry "${PROJECT_BINARY_DIR}/page/brushconv.desktop")
set(launcher "${PROJECT_BINARY_DIR}/page/open-in-page")
install(CODE "
  if(NOT CMAKE_INSTALL_PREFIX MATCHES \"/_CPack_Packages/\")
    set(PAGE_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/brushconv/brushconv.html\")
    set(LAUNCHER \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/brushconv/open-in-page\")
    # Both stand quoted in the launcher and the entry; these characters
    # would need escapes there.
    if(LAUNCHER MATCHES \"[\\\"'`$%\\\\\n]\")
      message(FATAL_ERROR \"the desktop entry cannot name a prefix holding quotes, \\$, % or a backslash: \${CMAKE_INSTALL_PREFIX}\")
    endif()
    configure_file(\"${launcher_template}\" \"${launcher}\" @ONLY)
    file(INSTALL \"${launcher}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/brushconv\"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    configure_file(\"${entry_template}\" \"${entry}\" @ONLY)
    file(INSTALL \"${entry}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\")
  endif()
")
# Whoever unpacks the binary tarball finds the page at its top, beside the
# README.
install(FILES "${page}" DESTINATION . RENAME brushconv.html COMPONENT tarball_documents EXCLUDE_FROM_ALL)
