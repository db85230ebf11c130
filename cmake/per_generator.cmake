# Read by cpack before each generator runs: how the binary tarball and the
# Debian packages each take the components that the build installs.
if(CPACK_GENERATOR STREQUAL "TGZ")
  # One tarball in one folder, brushconv-VERSION-SYSTEM, holding everything
  # built, and the README and the license at its top, which no Debian
  # package takes (the copyright file is the license there).
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  if(CPACK_COMPONENTS_ALL)
    list(APPEND CPACK_COMPONENTS_ALL tarball_documents)
  endif()
elseif(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_DEB_COMPONENT_INSTALL)
  # The command's package and those of the viewer loader, the Qt plugins
  # and the MIME type (pixbuf.cmake, qt.cmake, mime.cmake). The
  # Debian generator would put the project's one-line summary on top of
  # every package's description; each carries its own summary as its
  # first line instead.
  set(CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY}")
elseif(CPACK_GENERATOR STREQUAL "DEB")
  # The command's package alone, which takes no component's settings.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CPACK_DEBIAN_UNSPECIFIED_PACKAGE_DEPENDS}")
endif()
