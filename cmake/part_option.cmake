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
