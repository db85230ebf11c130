# PNG output (--png, and -o NAME.png): the image library's PNG writer, which
# compresses with zlib. AUTO builds it where find_package(ZLIB) finds zlib
# (a cross build finds its target's copy through CMAKE_PREFIX_PATH or
# CMAKE_FIND_ROOT_PATH); ON insists; OFF leaves it out, and --png then says
# it is not built in. A Windows build links zlib statically, so that the
# program needs no DLL of its own. Sets BRUSHCONV_PNG_BUILT.
brushconv_part_option(BRUSHCONV_PNG AUTO "Write PNG images (needs zlib)")

set(BRUSHCONV_PNG_BUILT OFF)
if(BRUSHCONV_PNG STREQUAL "OFF")
  message(STATUS "building without PNG output, as asked (-DBRUSHCONV_PNG=OFF)")
else()
  if(WIN32)
    # libz.a rather than the import library of a DLL; only for zlib.
    set(ZLIB_USE_STATIC_LIBS ON)
    set(suffixes_before ${CMAKE_FIND_LIBRARY_SUFFIXES})
    set(CMAKE_FIND_LIBRARY_SUFFIXES .a ${CMAKE_FIND_LIBRARY_SUFFIXES})
  endif()
  find_package(ZLIB QUIET)
  if(WIN32)
    set(CMAKE_FIND_LIBRARY_SUFFIXES ${suffixes_before})
  endif()
  # A cross build without a folder for its target's zlib may find the build
  # machine's, which does not link: zlib counts only where a program that
  # calls it links for the target.
  if(ZLIB_FOUND)
    include(CheckCXXSourceCompiles)
    set(CMAKE_REQUIRED_LIBRARIES ZLIB::ZLIB)
    set(CMAKE_REQUIRED_QUIET ON)
    check_cxx_source_compiles("#include <zlib.h>\nint main() { return deflateInit(static_cast<z_stream*>(nullptr), 1); }"
                              BRUSHCONV_ZLIB_LINKS)
    unset(CMAKE_REQUIRED_LIBRARIES)
    unset(CMAKE_REQUIRED_QUIET)
  endif()
  if(ZLIB_FOUND AND BRUSHCONV_ZLIB_LINKS)
    set(BRUSHCONV_PNG_BUILT ON)
  elseif(BRUSHCONV_PNG STREQUAL "ON")
    message(FATAL_ERROR "BRUSHCONV_PNG=ON needs zlib (Debian: zlib1g-dev; for Windows: libz-mingw-w64-dev)")
  else()
    message(STATUS "zlib not found for this target: building without PNG output "
                   "(configure with -DBRUSHCONV_PNG=ON to insist on it)")
  endif()
endif()
