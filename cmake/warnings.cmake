# Warnings for our own code, and the hardening expected of a packaged
# program.
if(MSVC)
  add_compile_options(/W4)
  # The standard C functions are what the code means to call.
  add_compile_definitions(_CRT_SECURE_NO_WARNINGS)
else()
  add_compile_options(-Wall -Wextra -Wpedantic)
endif()
if(CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF" AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  # The hardening expected of a packaged program: the C library's checked
  # forms of calls whose buffer sizes are known (they need optimization, and
  # the sanitizers check those calls their own way), and relocations done at
  # start-up and then made read-only.
  # A packager's own level in the flags wins, rather than a second,
  # conflicting definition.
  if(NOT BRUSHCONV_SANITIZED_BY AND NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
    add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
  endif()
  add_link_options(LINKER:-z,relro,-z,now)
endif()
