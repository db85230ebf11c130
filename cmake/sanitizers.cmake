# The builds that check the code as it runs: AddressSanitizer and
# UndefinedBehaviorSanitizer (BRUSHCONV_SANITIZE), and the fuzz target with
# everything instrumented (BRUSHCONV_FUZZ).
option(BRUSHCONV_SANITIZE "Build everything with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(BRUSHCONV_FUZZ "Build the fuzz target (clang only), with everything instrumented" OFF)

if(BRUSHCONV_SANITIZE OR BRUSHCONV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    message(FATAL_ERROR "the sanitizer and fuzz builds need GCC or Clang")
  endif()
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(BRUSHCONV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "BRUSHCONV_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
