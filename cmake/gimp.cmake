# The GIMP file plug-in (gimp/): file-brush, one source for GIMP 2.10 and
# GIMP 3, built for the GIMP whose development files pkg-config finds
# (gimp-3.0 first, then gimp-2.0: Debian 13 and Debian 12), installed in that
# GIMP's plug-in folder as plug-ins/file-brush/file-brush. AUTO builds it
# where one is found on Linux or a BSD; ON insists; OFF leaves it out. The
# fuzz build and clang's sanitizer build leave it out, as they do the viewer
# loader: GIMP would run an instrumented plug-in. Installed as the cpack
# component "gimp" (the package brushconv-gimp or brushconv-gimp3).
brushconv_part_option(BRUSHCONV_GIMP AUTO "Build the GIMP file plug-in")

set(BRUSHCONV_GIMP_BUILT OFF)
brushconv_host_part_wanted(BRUSHCONV_GIMP "the GIMP plug-in" "^(Linux|FreeBSD|OpenBSD|NetBSD|DragonFly)$"
                           "Linux and the BSDs" "a pkg-config for the target" wanted)
if(NOT wanted)
  return()
endif()

find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(LIBGIMP QUIET IMPORTED_TARGET gimp-3.0)
  set(BRUSHCONV_GIMP_MAJOR 3)
  set(gimp_module gimp-3.0)
  if(NOT LIBGIMP_FOUND)
    pkg_check_modules(LIBGIMP QUIET IMPORTED_TARGET gimp-2.0>=2.10)
    set(BRUSHCONV_GIMP_MAJOR 2)
    set(gimp_module gimp-2.0)
  endif()
endif()
if(NOT LIBGIMP_FOUND)
  if(BRUSHCONV_GIMP STREQUAL "ON")
    message(FATAL_ERROR "BRUSHCONV_GIMP=ON needs pkg-config and GIMP's development files "
                        "(Debian 12: libgimp2.0-dev; Debian 13: libgimp-3.0-dev)")
  endif()
  message(STATUS "GIMP's development files not found: building without the GIMP plug-in "
                 "(Debian 12: libgimp2.0-dev; Debian 13: libgimp-3.0-dev)")
  return()
endif()

# GIMP's plug-in folder, relative to its prefix so that it lands under the
# install prefix: the system's folder for a prefix of /usr (the package's).
pkg_get_variable(gimp_libdir ${gimp_module} gimplibdir)
pkg_get_variable(gimp_prefix ${gimp_module} prefix)
set(gimp_system_plugins "${gimp_libdir}/plug-ins")
string(REGEX REPLACE "^${gimp_prefix}/" "" gimp_libdir "${gimp_libdir}")
set(BRUSHCONV_GIMP_PLUGINDIR "${gimp_libdir}/plug-ins" CACHE STRING
    "GIMP's plug-in folder, relative to the install prefix or absolute")
set(BRUSHCONV_GIMP_BUILT ON)
add_subdirectory(gimp)

# The package brushconv-gimp (GIMP 2.10) or brushconv-gimp3, for the GIMP of
# the series it was built for.
set(CPACK_DEB_COMPONENT_INSTALL ON)
list(APPEND CPACK_COMPONENTS_ALL Unspecified gimp)
if(BRUSHCONV_GIMP_MAJOR EQUAL 3)
  set(CPACK_DEBIAN_GIMP_PACKAGE_NAME brushconv-gimp3)
  set(CPACK_DEBIAN_GIMP_PACKAGE_DEPENDS "gimp (>= 3.0), gimp (<< 4)")
  set(gimp_series "GIMP 3")
else()
  set(CPACK_DEBIAN_GIMP_PACKAGE_NAME brushconv-gimp)
  set(CPACK_DEBIAN_GIMP_PACKAGE_DEPENDS "gimp (>= 2.10), gimp (<< 2.99)")
  set(gimp_series "GIMP 2.10")
endif()
set(CPACK_DEBIAN_GIMP_PACKAGE_SOURCE brushconv)
set(CPACK_DEBIAN_GIMP_DESCRIPTION
"open brush images in ${gimp_series}
A ${gimp_series} file plug-in for the brush format (a 16-byte header, then
one bit per pixel): GIMP opens files named *.brush, and brush files under
other names by their first bytes, as the grey image it makes of a PBM
file, and previews them in its Open dialog, reducing while it decodes.

It opens images of at most 268435456 pixels (16384 by 16384); brushconv
converts larger ones.")
install(FILES "${PROJECT_BINARY_DIR}/doc/copyright" "${PROJECT_BINARY_DIR}/doc/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_GIMP_PACKAGE_NAME}" COMPONENT gimp)
