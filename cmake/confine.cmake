# Once its input is open the command gives up every right it no longer needs
# (image_library/confine.cpp): on Linux with a seccomp system-call filter
# written by the program itself, on OpenBSD and FreeBSD with their own calls. AUTO does so wherever
# it can; ON insists; OFF leaves it out, as valgrind needs. Builds with a
# sanitizer are never confined, however the sanitizer is asked for: its
# runtime makes calls (sigaltstack and mmap at exit, among others) that no
# filter for this program should allow. Sets BRUSHCONV_CONFINE_BUILT.
brushconv_part_option(BRUSHCONV_CONFINE AUTO "Confine the command once its input is open")

# A sanitizer asked for in any flags the build uses: the project's own
# switches, the compiler and linker flags of every configuration, and the
# environment's, which a first configure takes them from.
set(sanitized_by "")
if(BRUSHCONV_SANITIZE)
  set(sanitized_by BRUSHCONV_SANITIZE)
elseif(BRUSHCONV_FUZZ)
  set(sanitized_by BRUSHCONV_FUZZ)
else()
  set(configurations ${CMAKE_BUILD_TYPE} ${CMAKE_CONFIGURATION_TYPES})
  set(flag_variables CMAKE_CXX_FLAGS CMAKE_EXE_LINKER_FLAGS)
  foreach(configuration IN LISTS configurations)
    string(TOUPPER "${configuration}" configuration)
    list(APPEND flag_variables CMAKE_CXX_FLAGS_${configuration} CMAKE_EXE_LINKER_FLAGS_${configuration})
  endforeach()
  # What add_compile_options and add_link_options gave, as from a toolchain file.
  get_directory_property(COMPILE_OPTIONS COMPILE_OPTIONS)
  get_directory_property(LINK_OPTIONS LINK_OPTIONS)
  foreach(variable IN LISTS flag_variables ITEMS COMPILE_OPTIONS LINK_OPTIONS ENV{CXXFLAGS} ENV{LDFLAGS})
    if(variable MATCHES "^ENV{(.*)}$")
      set(flags "$ENV{${CMAKE_MATCH_1}}")
      set(variable "${CMAKE_MATCH_1}")
    else()
      set(flags "${${variable}}")
    endif()
    if(flags MATCHES "-fsanitize=")
      set(sanitized_by ${variable})
      break()
    endif()
  endforeach()
endif()

set(BRUSHCONV_CONFINE_BUILT OFF)
if(BRUSHCONV_CONFINE STREQUAL "OFF")
  message(STATUS "building the command without its confinement, as asked (-DBRUSHCONV_CONFINE=OFF)")
elseif(sanitized_by)
  if(BRUSHCONV_CONFINE STREQUAL "ON")
    message(FATAL_ERROR "a build with a sanitizer (${sanitized_by}) cannot be confined: "
                        "leave BRUSHCONV_CONFINE at AUTO or OFF")
  endif()
  message(STATUS "a sanitizer is asked for (${sanitized_by}): building the command without its confinement, "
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
