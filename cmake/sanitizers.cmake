# The builds that check the code as it runs: AddressSanitizer and
# UndefinedBehaviorSanitizer (BRUSHCONV_SANITIZE), and the fuzz target with
# everything instrumented (BRUSHCONV_FUZZ). A sanitizer asked for in the
# flags instead (CXXFLAGS=-fsanitize=address ...) is the same build: every
# part decides by BRUSHCONV_SANITIZED_BY, what asked for one (empty when
# none did), and the system's tools that load an instrumented module
# preload BRUSHCONV_SANITIZER_RUNTIMES, the runtimes' shared libraries.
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

# A sanitizer asked for in any flags the build uses: the project's own
# switches, the compiler and linker flags of every configuration, and the
# environment's, which a first configure takes them from.
set(BRUSHCONV_SANITIZED_BY "")
if(BRUSHCONV_SANITIZE)
  set(BRUSHCONV_SANITIZED_BY BRUSHCONV_SANITIZE)
elseif(BRUSHCONV_FUZZ)
  set(BRUSHCONV_SANITIZED_BY BRUSHCONV_FUZZ)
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
      set(BRUSHCONV_SANITIZED_BY ${variable})
      set(sanitizer_flags "${flags}")
      break()
    endif()
  endforeach()
endif()

# The runtimes of the sanitizers named, as the compiler links them shared.
set(BRUSHCONV_SANITIZER_RUNTIMES "")
if(BRUSHCONV_SANITIZED_BY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(runtimes "")
  if(BRUSHCONV_SANITIZE OR BRUSHCONV_FUZZ)
    set(runtimes asan ubsan)
  else()
    set(sanitizers address undefined thread leak)
    set(their_runtimes asan ubsan tsan lsan)
    foreach(sanitizer runtime IN ZIP_LISTS sanitizers their_runtimes)
      if(sanitizer_flags MATCHES "-fsanitize=([a-z,]*,)?${sanitizer}")
        list(APPEND runtimes ${runtime})
      endif()
    endforeach()
  endif()
  foreach(runtime IN LISTS runtimes)
    execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=lib${runtime}.so
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND BRUSHCONV_SANITIZER_RUNTIMES "${path}")
  endforeach()
endif()
