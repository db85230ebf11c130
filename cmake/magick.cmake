# The ImageMagick coder module (magick/): brush.so and the brush.la that
# ImageMagick's module loader (libltdl) looks for, in ImageMagick's coder
# folder, for the ImageMagick whose MagickCore pkg-config finds (6 on
# Debian 12, 7 on Debian 13). AUTO builds it where that is found on Linux or
# a BSD; ON insists; OFF leaves it out. The fuzz build and clang's sanitizer
# build leave it out, as they do the viewer loader: the system's convert
# would load an instrumented module. Installed as the cpack component
# "magick" (the package brushconv-magick6 or brushconv-magick7).
brushconv_part_option(BRUSHCONV_MAGICK AUTO "Build the ImageMagick coder module")

set(BRUSHCONV_MAGICK_BUILT OFF)
brushconv_host_part_wanted(BRUSHCONV_MAGICK "the ImageMagick coder" "^(Linux|FreeBSD|OpenBSD|NetBSD|DragonFly)$"
                           "Linux and the BSDs" "a pkg-config for the target" wanted)
if(NOT wanted)
  return()
endif()

find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(MAGICKCORE QUIET IMPORTED_TARGET MagickCore)
endif()
if(NOT MAGICKCORE_FOUND)
  if(BRUSHCONV_MAGICK STREQUAL "ON")
    message(FATAL_ERROR "BRUSHCONV_MAGICK=ON needs pkg-config and MagickCore "
                        "(Debian 12: libmagickcore-6.q16-dev; Debian 13: libmagickcore-7.q16-dev)")
  endif()
  message(STATUS "MagickCore not found: building without the ImageMagick coder "
                 "(Debian 12: libmagickcore-6.q16-dev; Debian 13: libmagickcore-7.q16-dev)")
  return()
endif()

# The coder folder as MagickCore's own headers name it, and its major
# version.
try_run(probe_ran probe_built "${PROJECT_BINARY_DIR}/magick-probe" "${PROJECT_SOURCE_DIR}/magick/coder_path.cpp"
        CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${MAGICKCORE_INCLUDE_DIRS}"
        COMPILE_DEFINITIONS ${MAGICKCORE_CFLAGS_OTHER}
        RUN_OUTPUT_VARIABLE probe_output COMPILE_OUTPUT_VARIABLE probe_log)
if(NOT probe_built OR NOT probe_ran EQUAL 0)
  message(FATAL_ERROR "MagickCore's headers do not name its coder folder:\n${probe_log}")
endif()
string(REGEX MATCH "major=([0-9]+)" ignored "${probe_output}")
set(BRUSHCONV_MAGICK_MAJOR ${CMAKE_MATCH_1})
string(REGEX MATCH "coders=([^\n]+)" ignored "${probe_output}")
string(REGEX REPLACE "/+" "/" coder_path "${CMAKE_MATCH_1}")
pkg_get_variable(magick_prefix MagickCore prefix)
string(REGEX REPLACE "^${magick_prefix}/" "" coder_path "${coder_path}")
set(BRUSHCONV_MAGICK_CODERDIR "${coder_path}" CACHE STRING
    "ImageMagick's coder folder, relative to the install prefix or absolute")
set(BRUSHCONV_MAGICK_BUILT ON)
add_subdirectory(magick)

# The package brushconv-magick6 or brushconv-magick7. A coder module loads
# only into the ImageMagick it was built for: its version, whose number
# names the coder folder (ImageMagick-6.9.11), and its quantum depth, which
# names the library's package (libmagickcore-6.q16-6). Where dpkg knows that
# package, the dependency is its release, from this one up to the next.
set(CPACK_DEB_COMPONENT_INSTALL ON)
list(APPEND CPACK_COMPONENTS_ALL Unspecified magick)
set(CPACK_DEBIAN_MAGICK_PACKAGE_NAME brushconv-magick${BRUSHCONV_MAGICK_MAJOR})
set(CPACK_DEBIAN_MAGICK_PACKAGE_SOURCE brushconv)
find_program(DPKG_QUERY dpkg-query)
if(DPKG_QUERY)
  find_library(magick_library NAMES ${MAGICKCORE_LIBRARIES} PATHS ${MAGICKCORE_LIBRARY_DIRS} NO_DEFAULT_PATH)
  file(REAL_PATH "${magick_library}" magick_library)
  execute_process(COMMAND "${DPKG_QUERY}" -S "${magick_library}" OUTPUT_VARIABLE owner
                  RESULT_VARIABLE owner_status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REGEX REPLACE ":.*" "" magick_package "${owner}")
  if(owner_status EQUAL 0 AND magick_package)
    execute_process(COMMAND "${DPKG_QUERY}" -W "-f=\${Version}" "${magick_package}" OUTPUT_VARIABLE magick_version
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REGEX MATCH "^([0-9]+:)?" epoch "${magick_version}")
    string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)" ignored "${MAGICKCORE_VERSION}")
    math(EXPR next_patch "${CMAKE_MATCH_3} + 1")
    set(CPACK_DEBIAN_MAGICK_PACKAGE_DEPENDS
        "${magick_package} (>= ${epoch}${MAGICKCORE_VERSION}), ${magick_package} (<< ${epoch}${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${next_patch}~)")
  endif()
endif()
set(CPACK_DEBIAN_MAGICK_PACKAGE_ENHANCES "imagemagick")
set(CPACK_DEBIAN_MAGICK_DESCRIPTION
"read brush images in ImageMagick ${BRUSHCONV_MAGICK_MAJOR}
An ImageMagick ${BRUSHCONV_MAGICK_MAJOR} coder module for the brush format (a 16-byte header,
then one bit per pixel), so that convert, identify, mogrify and the programs
on ImageMagick's library (PHP's Imagick, Python's Wand) read brush files
named *.brush, or given as brush:FILE, brush:- for standard input.

The picture is the one ImageMagick makes of the same image as a PBM file;
ImageMagick's policy limits its size.")
install(FILES "${PROJECT_BINARY_DIR}/doc/copyright" "${PROJECT_BINARY_DIR}/doc/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/brushconv-magick${BRUSHCONV_MAGICK_MAJOR}" COMPONENT magick)
