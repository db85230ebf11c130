# An optional part's switch: AUTO (built where what it needs is found), ON
# (insisted on) or OFF, in any spelling, so that -DBRUSHCONV_X=off means off;
# anything else stops configuring.
macro(brushconv_part_option name default doc)
  set(${name} ${default} CACHE STRING "${doc}: AUTO, ON or OFF")
  set_property(CACHE ${name} PROPERTY STRINGS AUTO ON OFF)
  string(TOUPPER "${${name}}" ${name})
  if(NOT ${name} MATCHES "^(AUTO|ON|OFF)$")
    message(FATAL_ERROR "${name} is AUTO, ON or OFF, not '${${name}}'")
  endif()
endmacro()

# Whether a part that plugs into other programs (the viewer loader, the Qt
# plugin, the glycin loader) is to be looked for: not when OFF; not in the
# fuzz build or clang's sanitizer build, whose instrumented code the hosts'
# own programs cannot load; not on other systems than those matching
# systems (described as systems_text); not in a cross build at AUTO, where
# the build machine's libraries would answer (cross_hint says what to give
# instead). ON where it cannot be built stops configuring; otherwise each
# case says so in one line. Sets ${result} to ON or OFF.
function(brushconv_host_part_wanted name what systems systems_text cross_hint result)
  set(${result} OFF PARENT_SCOPE)
  if(${name} STREQUAL "OFF")
    message(STATUS "building without ${what}, as asked (-D${name}=OFF)")
  elseif(BRUSHCONV_FUZZ OR (BRUSHCONV_SANITIZED_BY AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU"))
    if(${name} STREQUAL "ON")
      message(FATAL_ERROR "the fuzz build and clang's sanitizer build cannot build ${what}: "
                          "leave ${name} at AUTO or OFF")
    endif()
    message(STATUS "the fuzz build or clang's sanitizer build: building without ${what}")
  elseif(NOT CMAKE_SYSTEM_NAME MATCHES "${systems}")
    if(${name} STREQUAL "ON")
      message(FATAL_ERROR "${name}=ON: ${what} is built for ${systems_text}, not ${CMAKE_SYSTEM_NAME}")
    endif()
    message(STATUS "${CMAKE_SYSTEM_NAME}: building without ${what}, which is for ${systems_text}")
  elseif(CMAKE_CROSSCOMPILING AND ${name} STREQUAL "AUTO")
    message(STATUS "a cross build: building without ${what} "
                   "(configure with -D${name}=ON and ${cross_hint} to build it)")
  else()
    set(${result} ON PARENT_SCOPE)
  endif()
endfunction()
