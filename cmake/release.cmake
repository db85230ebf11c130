# Makes a release: every download in one folder, with SHA256SUMS.
#
#   cmake -P cmake/release.cmake [-DOUTPUT=folder] [-DJOBS=2] [-DDEBIAN13=OFF]
#
# run from anywhere, on a clean checkout of the commit to release. It builds
# four trees, since each needs a toolchain of its own (which is why this is
# a script and not a workflow preset, whose steps share one configure
# preset):
#
#   build-web                the web page, by Emscripten (the preset "web"),
#                            and its zip
#   NATIVE (build-release)   the program with every test, run once, carrying
#                            the page; its .deb files (every one the build
#                            makes), the binary tarball and the source release
#   WINDOWS (build-release-windows)
#                            the program for 64-bit Windows by MinGW-w64,
#                            statically linked, without tests (they ran in the
#                            native tree), carrying the page, with brushwic.dll
#                            (Explorer's thumbnails, WIC programs); its zip, and
#                            an .msi made by wixl (windows/brushconv.wxs)
#   NATIVE13 (build-release-deb13)
#                            the same as NATIVE, built in a bare Debian 13 root
#                            (.ci/debian-root, as root; the root is
#                            build-release-deb13-root, removed afterwards), whose
#                            .deb files depend on Debian 13's libraries: they
#                            carry +deb13 in their version and names
#                            (brushconv_VERSION+deb13_amd64.deb), beside
#                            Debian 12's (brushconv_VERSION_amd64.deb). DEBIAN13
#                            is ON unless the caller names its own NATIVE tree
#                            (continuous integration, which checks Debian 13 in
#                            a stage of its own, .ci/check-deb13)
#
# and puts the packages in OUTPUT (build-dist in the source tree), which it
# empties first, with SHA256SUMS, which `sha256sum -c SHA256SUMS` checks in
# that folder. RUN_TESTS=OFF leaves out the native tests, for a caller that
# has just run them in the same NATIVE tree (continuous integration). Before
# it builds anything it checks that every Debian package the trees need is
# installed, and names each one missing in a line of its own.
cmake_minimum_required(VERSION 3.25)

get_filename_component(source "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
if(DEFINED NATIVE AND NOT "${NATIVE}" STREQUAL "")
  set(debian13_default OFF)
else()
  set(debian13_default ON)
endif()
foreach(setting IN ITEMS "OUTPUT|${source}/build-dist" "NATIVE|${source}/build-release"
                         "WINDOWS|${source}/build-release-windows" "JOBS|2" "RUN_TESTS|ON"
                         "DEBIAN13|${debian13_default}" "NATIVE13|${source}/build-release-deb13")
  string(REPLACE "|" ";" setting "${setting}")
  list(GET setting 0 name)
  list(GET setting 1 default)
  if(NOT DEFINED ${name} OR "${${name}}" STREQUAL "")
    set(${name} "${default}")
  endif()
endforeach()
foreach(name IN ITEMS OUTPUT NATIVE WINDOWS NATIVE13)
  get_filename_component(${name} "${${name}}" ABSOLUTE BASE_DIR "${source}")
endforeach()
# The Debian 13 root sees the source folder alone, at /work.
file(RELATIVE_PATH native13_in_source "${source}" "${NATIVE13}")
if(DEBIAN13 AND native13_in_source MATCHES "^\\.\\./")
  message(FATAL_ERROR "release: NATIVE13 (${NATIVE13}) is not inside the source folder, which the Debian 13 root sees")
endif()
set(web "${source}/build-web")

file(STRINGS "${source}/CMakeLists.txt" line REGEX "^project\\(brushconv VERSION [0-9.]+")
string(REGEX REPLACE "^project\\(brushconv VERSION ([0-9.]+).*" "\\1" version "${line}")

# Runs one step in the source folder; any failure ends the release.
function(step what)
  message(STATUS "== ${what}")
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${source}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "release: ${what} failed (${status})")
  endif()
endfunction()

# cpack into a fresh folder of the tree, so that no package of an earlier
# run is taken for one of this run; cpack is given the tree's config file by
# path, since step() runs in the source folder.
function(package tree)
  file(REMOVE_RECURSE "${tree}/packages")
  step("packages of ${tree}" "${CMAKE_CPACK_COMMAND}" --config "${tree}/CPackConfig.cmake" -B "${tree}/packages")
endfunction()

# Everything the three trees need, checked before anything is built, so
# that a missing package stops the release at once and each is named, not
# the first one late in a build. Debian's names: the release makes .deb
# files and needs dpkg's tools anyway.
set(needed
    "g++|the native build" "dpkg-dev|the .deb files' dependencies (dpkg-shlibdeps)"
    "libgtest-dev|the native tests" "zlib1g-dev|PNG output" "libseccomp-dev|the system-call filter's tests"
    "pkg-config|finding gdk-pixbuf" "libgdk-pixbuf-2.0-dev|the viewer loader"
    "shared-mime-info|the viewer loader's tests (update-mime-database)"
    "qtbase5-dev|the Qt 5 plugin" "qt6-base-dev|the Qt 6 plugin"
    "libkf5kio-dev|KDE's thumbnail creator" "extra-cmake-modules|KDE's thumbnail creator"
    "libmagickcore-6.q16-dev|the ImageMagick coder" "libgimp2.0-dev|the GIMP plug-in"
    "python3-dev|the Python package" "python3-pil|the Python package" "python3-setuptools|the Python package"
    "emscripten|the web page" "nodejs|the web page (Emscripten runs on node)"
    "g++-mingw-w64-x86-64|the Windows build" "libz-mingw-w64-dev|PNG output on Windows"
    "wixl|the Windows installer (.msi)")
if(DEBIAN13)
  list(APPEND needed "debootstrap|Debian 13's packages, built in a Debian 13 root")
endif()
if(RUN_TESTS)
  list(APPEND needed "python3-pytest|the Python package's tests" "pngcheck|the PNG tests"
       "libgdk-pixbuf2.0-bin|the viewer loader's tests" "kio-extras|the tests of KDE's thumbnails"
       "imagemagick-6.q16|the ImageMagick coder's tests" "gimp|the GIMP plug-in's tests")
endif()
find_program(dpkg_query dpkg-query)
if(NOT dpkg_query)
  message(FATAL_ERROR "release: no dpkg-query: the release makes Debian packages, and is made on Debian or a derivative")
endif()
set(missing "")
foreach(entry IN LISTS needed)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 package)
  list(GET entry 1 purpose)
  execute_process(COMMAND "${dpkg_query}" -W "-f=\${db:Status-Abbrev}" "${package}"
                  OUTPUT_VARIABLE state RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0 OR NOT state MATCHES "^ii")
    message("release: missing ${package}, for ${purpose}")
    list(APPEND missing "${package}")
  endif()
endforeach()
# The Windows tree's compiler, as the preset "windows" names it.
find_program(mingw x86_64-w64-mingw32-g++-posix)
if(NOT mingw AND NOT "g++-mingw-w64-x86-64" IN_LIST missing)
  message("release: missing x86_64-w64-mingw32-g++-posix, for the Windows build (Debian: g++-mingw-w64-x86-64)")
  list(APPEND missing "g++-mingw-w64-x86-64")
endif()
if(missing)
  list(JOIN missing " " missing)
  message(FATAL_ERROR "release: install what is missing first: "
                      "sudo apt install --no-install-recommends ${missing}")
endif()

step("the web page" "${CMAKE_COMMAND}" --preset web)
step("the web page: build" "${CMAKE_COMMAND}" --build --preset web -j "${JOBS}")
package("${web}")
set(page "${web}/web/index.html")

step("the native build" "${CMAKE_COMMAND}" -S "${source}" -B "${NATIVE}" -DCMAKE_BUILD_TYPE=Release
     -DBRUSHCONV_TESTS=ON -DBRUSHCONV_CONFINE=ON -DBRUSHCONV_PNG=ON -DBRUSHCONV_PIXBUF=ON -DBRUSHCONV_QT=ON
     -DBRUSHCONV_PYTHON=ON "-DBRUSHCONV_PAGE=${page}")
step("the native build: build" "${CMAKE_COMMAND}" --build "${NATIVE}" -j "${JOBS}")
if(RUN_TESTS)
  step("the tests" "${CMAKE_CTEST_COMMAND}" --test-dir "${NATIVE}" --no-tests=error --output-on-failure)
endif()
package("${NATIVE}")
step("the source release" "${CMAKE_CPACK_COMMAND}" --config "${NATIVE}/CPackSourceConfig.cmake" -B "${NATIVE}/packages")

# Debian 13's packages: the native build again, in a bare Debian 13 root,
# which installs Debian 13's build dependencies itself (.ci/check-deb13
# packages), carrying the same page.
if(DEBIAN13)
  set(root13 "${source}/build-release-deb13-root")
  file(REMOVE_RECURSE "${root13}")
  step("a Debian 13 root" "${source}/.ci/debian-root" make trixie "${root13}")
  file(RELATIVE_PATH page_in_source "${source}" "${page}")
  step("Debian 13's packages" "${source}/.ci/debian-root" run "${root13}" bash .ci/check-deb13 packages
       "/work/${native13_in_source}" "/work/${page_in_source}" "${JOBS}" "${RUN_TESTS}")
  file(REMOVE_RECURSE "${root13}")
endif()

# The preset "windows" (CMakePresets.json), as continuous integration
# builds it, into this tree and without tests: they ran in the native tree,
# and GoogleTest and the tests would be most of this build's time. A tree
# made before must be a Windows one.
if(EXISTS "${WINDOWS}/CMakeCache.txt")
  file(STRINGS "${WINDOWS}/CMakeCache.txt" system REGEX "^CMAKE_SYSTEM_NAME:")
  if(NOT system MATCHES "=Windows$")
    message(FATAL_ERROR "release: ${WINDOWS} is not a Windows build (${system})")
  endif()
endif()
step("the Windows build" "${CMAKE_COMMAND}" --preset windows -B "${WINDOWS}" -DCMAKE_BUILD_TYPE=Release
     -DBRUSHCONV_TESTS=OFF -DBRUSHCONV_WIC=ON "-DBRUSHCONV_PAGE=${page}")
step("the Windows build: build" "${CMAKE_COMMAND}" --build "${WINDOWS}" -j "${JOBS}")
package("${WINDOWS}")
# The installer, from the same files as the zip, installed into a fresh
# folder of the tree.
find_program(wixl wixl)
if(NOT wixl)
  message(FATAL_ERROR "release: no wixl for the Windows installer (Debian: wixl)")
endif()
file(REMOVE_RECURSE "${WINDOWS}/msi-files")
step("the Windows installer's files" "${CMAKE_COMMAND}" --install "${WINDOWS}" --prefix "${WINDOWS}/msi-files" --strip)
set(msi "${WINDOWS}/packages/brushconv-${version}-win64.msi")
# wixl takes the files by names relative to the folder it runs in.
message(STATUS "== the Windows installer")
execute_process(COMMAND "${wixl}" --arch x64 -D "Version=${version}" -o "${msi}" "${source}/windows/brushconv.wxs"
                WORKING_DIRECTORY "${WINDOWS}/msi-files" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "release: the Windows installer failed (${status})")
endif()

# Every package the trees made, and nothing else.
file(REMOVE_RECURSE "${OUTPUT}")
file(MAKE_DIRECTORY "${OUTPUT}")
file(GLOB debs "${NATIVE}/packages/*.deb")
set(artifacts ${debs}
    "${NATIVE}/packages/brushconv-${version}-Linux.tar.gz" "${NATIVE}/packages/brushconv-${version}.tar.gz"
    "${WINDOWS}/packages/brushconv-${version}-win64.zip" "${msi}" "${web}/packages/brushconv-${version}-web.zip")
if(NOT debs)
  message(FATAL_ERROR "release: the native build made no .deb")
endif()
if(DEBIAN13)
  file(GLOB debs13 "${NATIVE13}/packages/*+deb13_*.deb")
  if(NOT debs13)
    message(FATAL_ERROR "release: the Debian 13 build made no .deb")
  endif()
  list(APPEND artifacts ${debs13})
endif()
set(sums "")
foreach(artifact IN LISTS artifacts)
  if(NOT EXISTS "${artifact}")
    message(FATAL_ERROR "release: not made: ${artifact}")
  endif()
  get_filename_component(name "${artifact}" NAME)
  file(COPY "${artifact}" DESTINATION "${OUTPUT}")
  file(SHA256 "${artifact}" sum)
  # sha256sum's own form: the sum, two spaces, the name.
  string(APPEND sums "${sum}  ${name}\n")
endforeach()
file(WRITE "${OUTPUT}/SHA256SUMS" "${sums}")
message(STATUS "== brushconv ${version}, in ${OUTPUT}:\n${sums}")
