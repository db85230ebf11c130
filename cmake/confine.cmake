# Once its input is open the command gives up every right it no longer needs
# (image_library/confine.cpp): on Linux with a libseccomp system-call
# filter, on OpenBSD and FreeBSD with their own calls. AUTO does so wherever
# it can; ON insists; OFF leaves it out, as valgrind needs. Builds with a
# sanitizer are never confined, however the sanitizer is asked for: its
# runtime makes calls (sigaltstack and mmap at exit, among others) that no
# filter for this program should allow. Sets BRUSHCONV_CONFINE_BUILT, and
# on Linux SECCOMP_INCLUDE_DIR and SECCOMP_LIBRARY.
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
  find_path(SECCOMP_INCLUDE_DIR seccomp.h)
  find_library(SECCOMP_LIBRARY seccomp)
  if(SECCOMP_INCLUDE_DIR AND SECCOMP_LIBRARY)
    set(BRUSHCONV_CONFINE_BUILT ON)
  elseif(BRUSHCONV_CONFINE STREQUAL "ON")
    message(FATAL_ERROR "BRUSHCONV_CONFINE=ON needs libseccomp (Debian: libseccomp-dev)")
  else()
    message(STATUS "libseccomp not found: building the command without its system-call filter "
                   "(configure with -DBRUSHCONV_CONFINE=ON to insist on it)")
  endif()
elseif(BRUSHCONV_CONFINE STREQUAL "ON")
  message(FATAL_ERROR "BRUSHCONV_CONFINE=ON: ${CMAKE_SYSTEM_NAME} offers no confinement this program uses")
else()
  message(STATUS "${CMAKE_SYSTEM_NAME} offers no confinement this program uses: building the command without it")
endif()
