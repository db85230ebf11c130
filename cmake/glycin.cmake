# The glycin loader (glycin/): brushconv-glycin, a program that glycin runs
# in its sandbox for each brush image, so that GNOME's image viewer (Loupe)
# and the other programs that load pictures through glycin open brush
# files. It speaks glycin's "1+" interface (glycin 1.x, Debian 13). AUTO
# builds it where pkg-config finds gio-2.0 and gio-unix-2.0 on Linux (it
# needs memfd_create); ON insists; OFF leaves it out. The fuzz build and
# clang's sanitizer build leave it out, as they do the viewer loader.
# Installed as the cpack component "glycin" (the brushconv-glycin package).
brushconv_part_option(BRUSHCONV_GLYCIN AUTO "Build the glycin loader for GNOME's image viewer")

set(BRUSHCONV_GLYCIN_BUILT OFF)
brushconv_host_part_wanted(BRUSHCONV_GLYCIN "the glycin loader" "^Linux$" "Linux" "a pkg-config for the target" wanted)
if(NOT wanted)
  return()
endif()

find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(GIO QUIET IMPORTED_TARGET gio-2.0 gio-unix-2.0)
endif()
if(NOT GIO_FOUND)
  if(BRUSHCONV_GLYCIN STREQUAL "ON")
    message(FATAL_ERROR "BRUSHCONV_GLYCIN=ON needs pkg-config and gio-2.0 (Debian: pkg-config, libglib2.0-dev)")
  endif()
  message(STATUS "gio-2.0 not found: building without the glycin loader "
                 "(configure with -DBRUSHCONV_GLYCIN=ON to insist on it)")
  return()
endif()
set(BRUSHCONV_GLYCIN_BUILT ON)
# glycin itself, through libglycin's development files: where they are, the
# loader's tests run in glycin's sandbox and the loader is packaged. Debian
# 12 has no glycin: there the loader is built and tested against a
# connection of the tests' own, and no package is made of it.
pkg_check_modules(LIBGLYCIN QUIET IMPORTED_TARGET glycin-1)
if(NOT LIBGLYCIN_FOUND)
  message(STATUS "glycin-1 (libglycin) not found: the glycin loader is neither packaged nor tested in glycin's "
                 "sandbox (Debian 13: libglycin-1-dev, libseccomp-dev, liblcms2-dev, glycin-loaders)")
endif()
add_subdirectory(glycin)
if(NOT LIBGLYCIN_FOUND)
  return()
endif()

set(CPACK_DEB_COMPONENT_INSTALL ON)
list(APPEND CPACK_COMPONENTS_ALL Unspecified glycin)
set(CPACK_DEBIAN_GLYCIN_PACKAGE_NAME brushconv-glycin)
set(CPACK_DEBIAN_GLYCIN_PACKAGE_SOURCE brushconv)
# libglib2.0-0 comes from dpkg-shlibdeps, the MIME type from brushconv-mime
# (mime.cmake); glycin-loaders brings glycin's own loaders and the sandbox.
set(CPACK_DEBIAN_GLYCIN_PACKAGE_DEPENDS "glycin-loaders, bubblewrap")
set(CPACK_COMPONENT_GLYCIN_DEPENDS mime)
set(CPACK_DEBIAN_GLYCIN_DESCRIPTION
"show brush images in GNOME's image viewer (Loupe)
A glycin loader for the brush format (a 16-byte header, then one bit per
pixel), so that Loupe and every other program that loads pictures through
glycin 1.x open brush files. glycin runs it in its sandbox. The MIME type
it is found by (image/x-brush) comes from brushconv-mime.

The loader makes a grey picture at the size asked for, reducing while it
decodes; it refuses pictures of more than 268435456 pixels (16384 by
16384).")
install(FILES "${PROJECT_BINARY_DIR}/doc/copyright" "${PROJECT_BINARY_DIR}/doc/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/brushconv-glycin" COMPONENT glycin)
