# What is installed beside the program, and the packages that cpack makes
# from it in the build folder:
#
#   cpack                                   Emscripten (cmake --preset web): brushconv-VERSION-web.zip,
#                                           one folder holding brushconv.html, LICENSE.txt and the
#                                           example, smiley.brush
#                                           Windows: brushconv-VERSION-win64.zip, one folder holding
#                                           brushconv.exe, brushconv.html (the web page, page.cmake),
#                                           smiley.brush (the example to try it on),
#                                           LICENSE.txt, README.txt (for Windows users) and the
#                                           manual for Windows, brushconv.txt, all in CRLF
#                                           elsewhere: brushconv_VERSION_ARCH.deb, for Debian and its
#                                           derivatives, brushconv-pixbuf_VERSION_ARCH.deb where the
#                                           viewer loader is built (pixbuf.cmake),
#                                           python3-brushconv_VERSION_ARCH.deb where the Python
#                                           package is (python.cmake),
#                                           brushconv-qt5_VERSION_ARCH.deb and brushconv-qt6_... where
#                                           the Qt plugins are (qt.cmake), brushconv-mime_VERSION_all.deb
#                                           with either (mime.cmake), and
#                                           brushconv-VERSION-SYSTEM.tar.gz, holding them all and
#                                           README.md, LICENSE and the page, brushconv.html
#   cpack --config CPackSourceConfig.cmake  the source release, brushconv-VERSION.tar.gz

set(BRUSHCONV_MAINTAINER "brushconv developers <brushconv@example.org>" CACHE STRING
    "Maintainer named by the packages and the Debian changelog, as 'Name <address>'")

set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
"brushconv reads one picture in the brush format (a 16-byte header, then one
bit per pixel) from a named file or standard input, and writes it as a PNG
picture or a PBM (portable bitmap) image, raw or plain, to a named file that
appears only once it is complete, or to standard output. The package also
holds a web page that shows brush files and saves them as PNG.

It streams one row at a time, so either end may be a pipe and any size up to
65535 by 65535 pixels converts in the memory of one row. A seekable input is
left just after the image, so that images stored one after another in a file
convert in sequence.")
set(CPACK_PACKAGE_CONTACT "${BRUSHCONV_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)

if(EMSCRIPTEN)
  # The web page's download: the page and its license, nothing built for a
  # system (the command's own install rules build nothing usable here).
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME web)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};web;/")
elseif(WIN32)
  # The download is one folder to unpack anywhere, with the documents in
  # the form Windows opens: text files named .txt, every line ending in
  # CRLF, as every Windows editor shows them. Its README is a short text of
  # its own for Windows users, starting with the page (page.cmake); its
  # manual, brushconv.txt, is written for Command Prompt.
  foreach(text IN ITEMS "LICENSE|LICENSE.txt" "doc/README-windows.txt|README.txt"
                        "doc/brushconv-windows.txt|brushconv.txt")
    string(REPLACE "|" ";" text "${text}")
    list(GET text 0 from)
    list(GET text 1 to)
    configure_file("${from}" "${PROJECT_BINARY_DIR}/doc/${to}" @ONLY NEWLINE_STYLE CRLF)
    install(FILES "${PROJECT_BINARY_DIR}/doc/${to}" DESTINATION .)
  endforeach()
  install(FILES examples/smiley.brush DESTINATION .)

  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
else()
  # The manual page, compressed, and the documents Debian's policy asks for,
  # made at build time by cmake/debian_docs.cmake; the maintainer goes
  # through a file so that changing it remakes the changelog.
  find_program(GZIP gzip)
  set(docs "${PROJECT_BINARY_DIR}/doc")
  file(CONFIGURE OUTPUT "${docs}/maintainer" CONTENT "${BRUSHCONV_MAINTAINER}\n")
  add_custom_command(OUTPUT "${docs}/brushconv.1.gz" "${docs}/changelog.gz" "${docs}/copyright"
                     COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}" "-DOUTPUT_DIR=${docs}"
                             "-DMAINTAINER_FILE=${docs}/maintainer" "-DGZIP=${GZIP}"
                             "-DPROJECT_HOMEPAGE_URL=${PROJECT_HOMEPAGE_URL}"
                             -P "${CMAKE_CURRENT_LIST_DIR}/debian_docs.cmake"
                     DEPENDS doc/brushconv.1 CHANGELOG.md LICENSE "${docs}/maintainer"
                             "${CMAKE_CURRENT_LIST_DIR}/debian_docs.cmake"
                     COMMENT "Compressing the manual page; making the changelog and copyright files" VERBATIM)
  add_custom_target(brushconv_docs ALL DEPENDS "${docs}/brushconv.1.gz" "${docs}/changelog.gz" "${docs}/copyright")
  install(FILES "${docs}/brushconv.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES "${docs}/copyright" "${docs}/changelog.gz" DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # A file to try it on, where Debian's policy puts a package's examples.
  install(FILES examples/smiley.brush DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

  # Whoever unpacks the binary tarball finds the README and the license at
  # its top. They are a component of their own, which only the tarball
  # takes: cmake --install leaves them out, and the .deb already carries the
  # license as its copyright file (a second copy is a lintian warning).
  # How each generator takes the components is in per_generator.cmake.
  install(FILES README.md LICENSE DESTINATION . COMPONENT tarball_documents EXCLUDE_FROM_ALL)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/per_generator.cmake")

  set(CPACK_GENERATOR DEB TGZ)
  # The command's files are CMake's default component, "Unspecified": the
  # package brushconv, whichever front ends' packages are made beside it.
  set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME brushconv)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  # Packages built on one Debian release depend on its libraries by their
  # names there (Debian 13's t64 names, its libc6), so each release has its
  # own set: the suffix tells them apart in their version and file names,
  # such as "+deb13" (brushconv_1.0.0+deb13_amd64.deb), which sorts after the
  # plain version of the oldest release served.
  set(BRUSHCONV_DEBIAN_SUFFIX "" CACHE STRING
      "Put after the version of the .deb files, such as +deb13 for those built on Debian 13")
  if(BRUSHCONV_DEBIAN_SUFFIX)
    set(CPACK_DEBIAN_PACKAGE_VERSION "${PROJECT_VERSION}${BRUSHCONV_DEBIAN_SUFFIX}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  # Dependencies as dpkg-shlibdeps finds them in the program.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

# The source release: the tree as checked in, under one folder
# brushconv-VERSION, without build folders inside the tree, version control
# or editors' files.
string(REGEX REPLACE "([][+.*?()^$|\\])" "\\\\\\1" source_dir "${PROJECT_SOURCE_DIR}")
string(REGEX REPLACE "([][+.*?()^$|\\])" "\\\\\\1" binary_dir "${PROJECT_BINARY_DIR}")
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME "${PROJECT_NAME}-${PROJECT_VERSION}")
set(CPACK_SOURCE_IGNORE_FILES
    "^${binary_dir}/" "^${source_dir}/build[^/]*/" "\\.pbm$"
    "/\\.git(/|$)" "/\\.(svn|hg|bzr)/" "/__pycache__/" "/node_modules/" "/\\.(vscode|idea)/" "/\\.DS_Store$"
    "^${source_dir}/python/(build|dist)/" "\\.egg-info/"
    "~$" "/#[^/]*#$" "/\\.#" "\\.sw[a-p]$" "\\.(orig|rej|bak)$")

if(CPACK_COMPONENTS_ALL)
  list(REMOVE_DUPLICATES CPACK_COMPONENTS_ALL)
endif()
include(CPack)
