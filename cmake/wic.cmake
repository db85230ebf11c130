# Brush files in Windows' imaging component (windows/): one DLL, brushwic.dll,
# that every program reading pictures through WIC opens them with, and that
# gives Explorer its thumbnails. AUTO builds it for a Windows target whose
# compiler has the imaging headers (MinGW-w64 and the Windows SDK do); ON
# insists; OFF leaves it out. Whatever the target, the stream reading under
# it is built and tested natively with the tests, and fuzzed in the fuzz
# build.
brushconv_part_option(BRUSHCONV_WIC AUTO "Build the Windows imaging codec and Explorer thumbnail provider")

set(BRUSHCONV_WIC_BUILT OFF)
if(BRUSHCONV_WIC STREQUAL "OFF")
  message(STATUS "building without the Windows imaging codec, as asked (-DBRUSHCONV_WIC=OFF)")
elseif(NOT WIN32)
  if(BRUSHCONV_WIC STREQUAL "ON")
    message(FATAL_ERROR "BRUSHCONV_WIC=ON: the Windows imaging codec is built for Windows, not ${CMAKE_SYSTEM_NAME}")
  endif()
  message(STATUS "${CMAKE_SYSTEM_NAME}: building without the Windows imaging codec, which is for Windows")
else()
  include(CheckIncludeFileCXX)
  check_include_file_cxx(wincodec.h BRUSHCONV_HAVE_WINCODEC_H)
  check_include_file_cxx(thumbcache.h BRUSHCONV_HAVE_THUMBCACHE_H)
  if(BRUSHCONV_HAVE_WINCODEC_H AND BRUSHCONV_HAVE_THUMBCACHE_H)
    set(BRUSHCONV_WIC_BUILT ON)
  elseif(BRUSHCONV_WIC STREQUAL "ON")
    message(FATAL_ERROR "BRUSHCONV_WIC=ON needs wincodec.h and thumbcache.h (Debian: mingw-w64-x86-64-dev)")
  else()
    message(STATUS "wincodec.h or thumbcache.h not found: building without the Windows imaging codec")
  endif()
endif()

add_subdirectory(windows)
