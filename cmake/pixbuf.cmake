# The viewer loader (pixbuf/): a gdk-pixbuf 2 module, the MIME type and the
# thumbnailer entry that let GTK viewers and file managers show brush
# files. AUTO builds it where pkg-config finds gdk-pixbuf-2.0 on Linux or a
# BSD; ON insists; OFF leaves it out. The sanitizer and fuzz builds leave it
# out: a sanitized module cannot be loaded by the system's own gdk-pixbuf
# tools, which its tests run.
set(BRUSHCONV_PIXBUF AUTO CACHE STRING "Build the gdk-pixbuf loader for image viewers: AUTO, ON or OFF")
set_property(CACHE BRUSHCONV_PIXBUF PROPERTY STRINGS AUTO ON OFF)
string(TOUPPER "${BRUSHCONV_PIXBUF}" BRUSHCONV_PIXBUF)
if(NOT BRUSHCONV_PIXBUF MATCHES "^(AUTO|ON|OFF)$")
  message(FATAL_ERROR "BRUSHCONV_PIXBUF is AUTO, ON or OFF, not '${BRUSHCONV_PIXBUF}'")
endif()

set(BRUSHCONV_PIXBUF_BUILT OFF)
if(BRUSHCONV_PIXBUF STREQUAL "OFF")
  # left out on request
elseif(BRUSHCONV_SANITIZE OR BRUSHCONV_FUZZ)
  if(BRUSHCONV_PIXBUF STREQUAL "ON")
    message(FATAL_ERROR "the sanitizer and fuzz builds cannot build the loader: leave BRUSHCONV_PIXBUF at AUTO or OFF")
  endif()
elseif(NOT CMAKE_SYSTEM_NAME MATCHES "^(Linux|FreeBSD|OpenBSD|NetBSD|DragonFly)$")
  if(BRUSHCONV_PIXBUF STREQUAL "ON")
    message(FATAL_ERROR "BRUSHCONV_PIXBUF=ON: the loader is built for Linux and the BSDs, not ${CMAKE_SYSTEM_NAME}")
  endif()
else()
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

if(BRUSHCONV_PIXBUF_BUILT)
  add_subdirectory(pixbuf)
endif()
