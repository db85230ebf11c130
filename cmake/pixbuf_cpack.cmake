# Read by cpack before each generator runs. The Debian generator would put
# the project's one-line summary on top of every component's package; the
# loader's package has a summary of its own. So for it each package's
# description carries its own summary as its first line, and the project's
# summary stands down.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY}")
endif()
# The tarball also takes the README and the license at its top, a component
# that no Debian package takes (see packaging.cmake).
if(CPACK_GENERATOR STREQUAL "TGZ")
  list(APPEND CPACK_COMPONENTS_ALL tarball_documents)
endif()
