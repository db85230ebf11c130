# The viewer loader (pixbuf/): a gdk-pixbuf 2 module, the MIME type and the
# thumbnailer entry that let GTK viewers and file managers show brush
# files. AUTO builds it where pkg-config finds gdk-pixbuf-2.0 on Linux or a
# BSD; ON insists; OFF leaves it out. The fuzz build and clang's sanitizer
# build leave it out: the system's own gdk-pixbuf tools, which its tests
# run, load an instrumented module only with the sanitizers' runtime as a
# shared library, which GCC's sanitizer build links and they do not.
brushconv_part_option(BRUSHCONV_PIXBUF AUTO "Build the gdk-pixbuf loader for image viewers")

set(BRUSHCONV_PIXBUF_BUILT OFF)
brushconv_host_part_wanted(BRUSHCONV_PIXBUF "the loader for image viewers" "^(Linux|FreeBSD|OpenBSD|NetBSD|DragonFly)$"
                           "Linux and the BSDs" "a pkg-config for the target" wanted)
if(wanted)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(GDK_PIXBUF QUIET IMPORTED_TARGET gdk-pixbuf-2.0)
  endif()
  if(GDK_PIXBUF_FOUND)
    set(BRUSHCONV_PIXBUF_BUILT ON)
  elseif(BRUSHCONV_PIXBUF STREQUAL "ON")
    message(FATAL_ERROR "BRUSHCONV_PIXBUF=ON needs pkg-config and gdk-pixbuf-2.0 (Debian: pkg-config, libgdk-pixbuf-2.0-dev)")
  else()
    message(STATUS "gdk-pixbuf-2.0 not found: building without the loader for image viewers "
                   "(configure with -DBRUSHCONV_PIXBUF=ON to insist on it)")
  endif()
endif()

if(NOT BRUSHCONV_PIXBUF_BUILT)
  return()
endif()
add_subdirectory(pixbuf)

# A second Debian package, brushconv-pixbuf, from the component "pixbuf"; the
# command's files (CMake's default component, "Unspecified") stay the
# brushconv package. The binary .tar.gz holds both. The package needs no
# scripts of its own: the triggers of gdk-pixbuf and shared-mime-info
# update their caches when its files come and go.
set(CPACK_DEB_COMPONENT_INSTALL ON)
# Every front end's package module appends its component; packaging.cmake
# drops the repeats.
list(APPEND CPACK_COMPONENTS_ALL Unspecified pixbuf)
set(CPACK_DEBIAN_PIXBUF_PACKAGE_NAME brushconv-pixbuf)
# libgdk-pixbuf-2.0-0, with its version, comes from dpkg-shlibdeps.
set(CPACK_DEBIAN_PIXBUF_PACKAGE_DEPENDS "shared-mime-info")
set(CPACK_DEBIAN_PIXBUF_DESCRIPTION
"show brush images in image viewers and as thumbnails
A gdk-pixbuf loader for the brush format (a 16-byte header, then one bit
per pixel) and a thumbnailer entry, so that GTK image viewers open brush
files and file managers show them as thumbnails. The MIME type they are
known by (image/x-brush) comes from brushconv-mime.

The loader makes the picture at the size the viewer asks for, reducing
while it decodes; it refuses pictures of more than 268435456 pixels
(16384 by 16384).")
set(CPACK_DEBIAN_PIXBUF_PACKAGE_SOURCE brushconv)
# Debian's policy: every package carries the license and the changelog.
install(FILES "${PROJECT_BINARY_DIR}/doc/copyright" "${PROJECT_BINARY_DIR}/doc/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/brushconv-pixbuf" COMPONENT pixbuf)
