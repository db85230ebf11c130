# The Python package (python/): `import brushconv` opens brush images in
# Pillow, through a limited-API (abi3) extension on the decoder core.
# AUTO builds it where BRUSHCONV_PYTHON_EXECUTABLE (Debian's /usr/bin/python3)
# has its development files and Pillow; ON insists; OFF leaves it out. Cross,
# Windows, Emscripten, fuzz and sanitizer builds leave it out: the package
# is for the build machine's own CPython, which loads no instrumented
# extension without the sanitizers' runtimes preloaded.
brushconv_part_option(BRUSHCONV_PYTHON AUTO "Build the Python package, a Pillow plugin")
set(BRUSHCONV_PYTHON_EXECUTABLE "/usr/bin/python3" CACHE FILEPATH
    "The Python 3 (3.8 or later, with Pillow) the package is built and tested for")
# Empty: the folder that interpreter imports from under the prefix given at
# install time (python/install_dir.py), and Debian's folder for every
# Python 3 in the packages.
set(BRUSHCONV_PYTHON_DIR "" CACHE STRING
    "Folder the package is installed in, relative to the install prefix or absolute; empty: where the interpreter looks")

set(BRUSHCONV_PYTHON_BUILT OFF)
set(why "")
set(hint " (configure with -DBRUSHCONV_PYTHON=ON to insist on it)")
if(BRUSHCONV_PYTHON STREQUAL "OFF")
  message(STATUS "building without the Python package, as asked (-DBRUSHCONV_PYTHON=OFF)")
  return()
elseif(CMAKE_CROSSCOMPILING OR WIN32 OR EMSCRIPTEN OR BRUSHCONV_SANITIZED_BY)
  set(why "a cross, Windows, Emscripten, fuzz or sanitizer build")
  set(hint "")
else()
  set(Python3_EXECUTABLE "${BRUSHCONV_PYTHON_EXECUTABLE}")
  find_package(Python3 3.8 QUIET COMPONENTS Interpreter Development.Module)
  if(NOT Python3_Development.Module_FOUND)
    set(why "no Python 3.8 or later with its development files at ${BRUSHCONV_PYTHON_EXECUTABLE} (Debian: python3-dev)")
  else()
    execute_process(COMMAND "${Python3_EXECUTABLE}" -c "import PIL.ImageFile"
                    RESULT_VARIABLE no_pillow OUTPUT_QUIET ERROR_QUIET)
    if(no_pillow)
      set(why "${Python3_EXECUTABLE} has no Pillow (Debian: python3-pil)")
    else()
      set(BRUSHCONV_PYTHON_BUILT ON)
    endif()
  endif()
endif()
if(NOT BRUSHCONV_PYTHON_BUILT)
  if(BRUSHCONV_PYTHON STREQUAL "ON")
    message(FATAL_ERROR "BRUSHCONV_PYTHON=ON, but the Python package cannot be built: ${why}")
  endif()
  message(STATUS "building without the Python package: ${why}${hint}")
  return()
endif()
add_subdirectory(python)

# A Debian package of its own, python3-brushconv, from the component
# "python", for every Python 3 that Debian ships (the extension is abi3).
set(CPACK_DEB_COMPONENT_INSTALL ON)
list(APPEND CPACK_COMPONENTS_ALL Unspecified python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-brushconv)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# The C and C++ libraries come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= 3.8~), python3:any, python3-pil")
# convert_tree across a Dask cluster.
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-distributed")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
"open brush images in Python with Pillow
A Pillow image plugin for the brush format (a 16-byte header, then one
bit per pixel): after `import brushconv`, Image.open reads brush files
with the pixels the brushconv command converts them to, a file cut short
white from where it ends, and Image.thumbnail reduces while decoding, so
that a thumbnail of even the largest image takes a few MiB.")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SOURCE brushconv)
# Byte-compiled on installation and cleaned away on removal, by Debian's
# own tools, as dh_python3 arranges it for every Python package.
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/python/debian/postinst;${PROJECT_SOURCE_DIR}/python/debian/prerm")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
install(FILES "${PROJECT_BINARY_DIR}/doc/copyright" "${PROJECT_BINARY_DIR}/doc/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/python3-brushconv" COMPONENT python)
