# Once its input is open the command gives up every right it no longer needs
# (image_library/confine.cpp): on Linux with a seccomp system-call filter
# written by the program itself, on OpenBSD and FreeBSD with their own calls. AUTO does so wherever
# it can; ON insists; OFF leaves it out, as valgrind needs. Builds with a
# sanitizer are never confined, however the sanitizer is asked for: its
# runtime makes calls (sigaltstack and mmap at exit, among others) that no
# filter for this program should allow. Sets BRUSHCONV_CONFINE_BUILT.
brushconv_part_option(BRUSHCONV_CONFINE AUTO "Confine the command once its input is open")

set(BRUSHCONV_CONFINE_BUILT OFF)
if(BRUSHCONV_CONFINE STREQUAL "OFF")
  message(STATUS "building the command without its confinement, as asked (-DBRUSHCONV_CONFINE=OFF)")
elseif(BRUSHCONV_SANITIZED_BY)
  if(BRUSHCONV_CONFINE STREQUAL "ON")
    message(FATAL_ERROR "a build with a sanitizer (${BRUSHCONV_SANITIZED_BY}) cannot be confined: "
                        "leave BRUSHCONV_CONFINE at AUTO or OFF")
  endif()
  message(STATUS "a sanitizer is asked for (${BRUSHCONV_SANITIZED_BY}): building the command without its confinement, "
                 "since the sanitizer's runtime makes calls that no filter for this program should allow")
elseif(CMAKE_SYSTEM_NAME MATCHES "^(OpenBSD|FreeBSD)$")
  set(BRUSHCONV_CONFINE_BUILT ON)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # The kernel's headers, and a processor whose calls the filter knows how
  # to tell from another's (image_library/seccomp_arch.h).
  include(CheckCXXSourceCompiles)
  check_cxx_source_compiles("
#include <linux/filter.h>
#include <linux/seccomp.h>
#include \"${PROJECT_SOURCE_DIR}/image_library/seccomp_arch.h\"
#if !defined(PM_SECCOMP_ARCH) || !defined(SECCOMP_FILTER_FLAG_TSYNC)
#error no filter for this system
#endif
int main() { return 0; }" BRUSHCONV_SECCOMP_FOUND)
  if(BRUSHCONV_SECCOMP_FOUND)
    set(BRUSHCONV_CONFINE_BUILT ON)
  elseif(BRUSHCONV_CONFINE STREQUAL "ON")
    message(FATAL_ERROR "BRUSHCONV_CONFINE=ON: this processor, or these kernel headers, have no system-call "
                        "filter this program knows (image_library/seccomp_arch.h)")
  else()
    message(STATUS "no system-call filter for this processor or these kernel headers: building the command "
                   "without it (configure with -DBRUSHCONV_CONFINE=ON to insist on it)")
  endif()
elseif(BRUSHCONV_CONFINE STREQUAL "ON")
  message(FATAL_ERROR "BRUSHCONV_CONFINE=ON: ${CMAKE_SYSTEM_NAME} offers no confinement this program uses")
else()
  message(STATUS "${CMAKE_SYSTEM_NAME} offers no confinement this program uses: building the command without it")
endif()
