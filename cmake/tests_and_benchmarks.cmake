# The tests and the benchmarks, BRUSHCONV_TESTS and BRUSHCONV_BENCH, and
# GoogleTest built from source for a cross build. They are built when asked
# for, so that a plain build makes the program alone, in a fraction of the
# time. ON insists on GoogleTest or Google Benchmark, so that a test run can
# never pass on no tests; AUTO builds each part when its library is found;
# OFF, the default, leaves it out, and configuring says so in one line.
brushconv_part_option(BRUSHCONV_TESTS OFF "Build the tests")
brushconv_part_option(BRUSHCONV_BENCH OFF "Build the benchmarks")
# A cross build has no GoogleTest for its target installed; it can build one
# from source, such as Debian's /usr/src/googletest.
set(BRUSHCONV_GTEST_SOURCE "" CACHE PATH "Build GoogleTest from this source tree instead of finding it")

if(BRUSHCONV_GTEST_SOURCE AND NOT BRUSHCONV_TESTS STREQUAL "OFF")
  # Before our warning flags, which are for our own code.
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Its project also enables C. A cross build takes that compiler from the
  # tool set of its C++ one (x86_64-w64-mingw32-g++-posix: ...-gcc-posix):
  # the system's own cc cannot link for Windows.
  if(CMAKE_CROSSCOMPILING AND NOT CMAKE_C_COMPILER)
    string(REGEX REPLACE "g\\+\\+([^/]*)$" "gcc\\1" c_compiler "${CMAKE_CXX_COMPILER}")
    if(NOT c_compiler STREQUAL CMAKE_CXX_COMPILER AND EXISTS "${c_compiler}")
      set(CMAKE_C_COMPILER "${c_compiler}")
    endif()
  endif()
  add_subdirectory(${BRUSHCONV_GTEST_SOURCE} googletest EXCLUDE_FROM_ALL SYSTEM)
  if(NOT MSVC)
    # Its own warnings are not ours to mend.
    target_compile_options(gtest PRIVATE -w)
    target_compile_options(gtest_main PRIVATE -w)
  endif()
  set(GTest_FOUND ON)
endif()

# Each of the optional parts: found, insisted on, or left out with a note.
set(skipped "")
set(parts TESTS BENCH)
set(packages GTest benchmark)
foreach(part package IN ZIP_LISTS parts packages)
  if(${package}_FOUND)
    # already built from source
  elseif(BRUSHCONV_${part} STREQUAL "ON")
    find_package(${package} REQUIRED)
  elseif(BRUSHCONV_${part} STREQUAL "AUTO")
    find_package(${package} QUIET)
  endif()
  if(NOT ${package}_FOUND)
    set(BRUSHCONV_${part}_BUILT OFF)
    if(BRUSHCONV_${part} STREQUAL "AUTO")
      list(APPEND skipped ${package})
    endif()
  else()
    set(BRUSHCONV_${part}_BUILT ON)
  endif()
endforeach()
if(skipped)
  list(JOIN skipped " and " missing)
  message(STATUS "${missing} not found: building the program without the tests or benchmarks "
                 "that need them (configure with -DBRUSHCONV_TESTS=ON or -DBRUSHCONV_BENCH=ON to insist)")
endif()
# Left out by default, so that a plain build makes the program alone: one
# line says so, and how to ask for them.
set(left_out "")
if(BRUSHCONV_TESTS STREQUAL "OFF")
  list(APPEND left_out "the tests (-DBRUSHCONV_TESTS=ON)")
endif()
if(BRUSHCONV_BENCH STREQUAL "OFF")
  list(APPEND left_out "the benchmarks (-DBRUSHCONV_BENCH=ON)")
endif()
if(left_out)
  list(JOIN left_out " and " left_out)
  message(STATUS "building without ${left_out}")
endif()
