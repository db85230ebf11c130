# The Qt image plugin (qt/): libqbrush.so for each Qt major found, Qt 5 and
# Qt 6, from one source, so that every program reading pictures through
# QImageReader opens brush files; beside it, KDE's thumbnail creator, for
# Frameworks 5 on Qt 5 and Frameworks 6 on Qt 6, which asks the plugin for
# a picture at thumbnail size. AUTO
# builds each major whose development files find_package finds, on Linux
# and the BSDs; ON insists on at least one; OFF leaves them out. The fuzz
# build and clang's sanitizer build leave them out, as they do the viewer
# loader. Installed as the cpack components "qt5" and "qt6" (the packages
# brushconv-qt5 and brushconv-qt6).
brushconv_part_option(BRUSHCONV_QT AUTO "Build the Qt image plugin for Qt 5 and Qt 6 and KDE's thumbnail creator")
# The thumbnail creator for Plasma 6 (KIO of KDE Frameworks 6, on Qt 6):
# AUTO builds it where Frameworks 6's KIO is found with the Qt 6 plugin, ON
# insists, OFF leaves it out.
brushconv_part_option(BRUSHCONV_KF6 AUTO "Build KDE's thumbnail creator for Plasma 6 (KDE Frameworks 6)")

set(BRUSHCONV_QT_BUILT "")
brushconv_host_part_wanted(BRUSHCONV_QT "the Qt image plugin" "^(Linux|FreeBSD|OpenBSD|NetBSD|DragonFly)$"
                           "Linux and the BSDs" "the target's Qt" wanted)
if(NOT wanted)
  return()
endif()

# Qt 5 and Qt 6 in one project: each only under its own name (Qt5::Gui,
# Qt6::Gui, qt6_...()), never the versionless Qt::Gui and qt_...() that
# both would define (Qt 6's QML files, which Frameworks 6 finds, stop at
# such a function once Qt 5 is the default major).
set(QT_NO_CREATE_VERSIONLESS_TARGETS ON)
set(QT_NO_CREATE_VERSIONLESS_FUNCTIONS ON)
set(debian_qt5 qtbase5-dev)
set(debian_qt6 qt6-base-dev)
set(BRUSHCONV_QT_THUMBNAILER OFF)
foreach(major IN ITEMS 5 6)
  find_package(Qt${major} QUIET COMPONENTS Gui)
  if(Qt${major}Gui_FOUND)
    list(APPEND BRUSHCONV_QT_BUILT ${major})
  else()
    message(STATUS "Qt ${major} not found: building without the Qt ${major} image plugin (Debian: ${debian_qt${major}})")
  endif()
  # KDE's thumbnail creator, for KIO of KDE Frameworks 5 (on Qt 5), looked
  # for before Qt 6 is found: once it is, Frameworks 5's packages look for
  # their Qt 6 dependencies.
  if(major EQUAL 5 AND Qt5Gui_FOUND)
    find_package(KF5KIO QUIET)
    find_package(KF5CoreAddons QUIET)
    if(KF5KIO_FOUND AND KF5CoreAddons_FOUND)
      set(BRUSHCONV_QT_THUMBNAILER ON)
    else()
      message(STATUS "KDE Frameworks 5's KIO not found: building without KDE's thumbnail creator for Frameworks 5 "
                     "(Debian 12: libkf5kio-dev)")
    endif()
  endif()
endforeach()
if(NOT BRUSHCONV_QT_BUILT)
  if(BRUSHCONV_QT STREQUAL "ON")
    message(FATAL_ERROR "BRUSHCONV_QT=ON needs the development files of Qt 5 or Qt 6 (Debian: qtbase5-dev, qt6-base-dev)")
  endif()
  return()
endif()

# Each Qt's plugin folder as Qt itself reports it, relative to Qt's prefix
# so that it lands under the install prefix: the system's folder for a
# prefix of /usr (the packages'), PREFIX/lib/... for any other.
if(5 IN_LIST BRUSHCONV_QT_BUILT)
  get_target_property(qmake5 Qt5::qmake IMPORTED_LOCATION)
  execute_process(COMMAND "${qmake5}" -query QT_INSTALL_PLUGINS OUTPUT_VARIABLE plugins5 OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND "${qmake5}" -query QT_INSTALL_PREFIX OUTPUT_VARIABLE prefix5 OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(BRUSHCONV_QT5_PLUGINDIR_FULL "${plugins5}")
  set(BRUSHCONV_QT5_PREFIX "${prefix5}")
  file(RELATIVE_PATH plugins5 "${prefix5}" "${plugins5}")
  set(BRUSHCONV_QT5_PLUGINDIR "${plugins5}" CACHE STRING
      "Qt 5's plugin folder, relative to the install prefix or absolute")
endif()
if(6 IN_LIST BRUSHCONV_QT_BUILT)
  set(BRUSHCONV_QT6_PLUGINDIR "${QT6_INSTALL_PLUGINS}" CACHE STRING
      "Qt 6's plugin folder, relative to the install prefix or absolute")
endif()

# The creator for Plasma 6, found once Qt 6 is. A system with Frameworks 6
# has Gwenview on them (Debian 13), and Gwenview reads pictures with the Qt
# it is built on: its desktop entry goes with that Qt's plugin.
set(BRUSHCONV_KF6_BUILT OFF)
if(6 IN_LIST BRUSHCONV_QT_BUILT AND NOT BRUSHCONV_KF6 STREQUAL "OFF")
  find_package(KF6KIO QUIET)
  find_package(KF6CoreAddons QUIET)
  if(KF6KIO_FOUND AND KF6CoreAddons_FOUND)
    set(BRUSHCONV_KF6_BUILT ON)
  endif()
endif()
if(BRUSHCONV_KF6 STREQUAL "ON" AND NOT BRUSHCONV_KF6_BUILT)
  message(FATAL_ERROR "BRUSHCONV_KF6=ON needs the Qt 6 plugin and KDE Frameworks 6's KIO "
                      "(Debian: qt6-base-dev, libkf6kio-dev)")
elseif(BRUSHCONV_KF6 STREQUAL "OFF")
  message(STATUS "building without KDE's thumbnail creator for Plasma 6, as asked (-DBRUSHCONV_KF6=OFF)")
elseif(NOT 6 IN_LIST BRUSHCONV_QT_BUILT)
  message(STATUS "no Qt 6 plugin: building without KDE's thumbnail creator for Plasma 6")
elseif(NOT BRUSHCONV_KF6_BUILT)
  message(STATUS "KDE Frameworks 6's KIO not found: building without KDE's thumbnail creator for Plasma 6 "
                 "(Debian 13: libkf6kio-dev)")
endif()
if(BRUSHCONV_KF6_BUILT)
  set(gwenview_qt 6)
else()
  set(gwenview_qt 5)
endif()
set(BRUSHCONV_GWENVIEW_QT "${gwenview_qt}" CACHE STRING
    "The Qt major of the system's Gwenview (5 or 6), whose package offers Gwenview for brush files")
if(6 IN_LIST BRUSHCONV_QT_BUILT)
  set(BRUSHCONV_QT6_PREFIX "${QT6_INSTALL_PREFIX}")
endif()

add_subdirectory(qt)

# The packages brushconv-qt5 and brushconv-qt6, which depend on
# brushconv-mime (mime.cmake) for the type their plugins are found by.
set(CPACK_DEB_COMPONENT_INSTALL ON)
foreach(major IN LISTS BRUSHCONV_QT_BUILT)
  list(APPEND CPACK_COMPONENTS_ALL Unspecified qt${major})
  set(CPACK_DEBIAN_QT${major}_PACKAGE_NAME brushconv-qt${major})
  set(CPACK_DEBIAN_QT${major}_PACKAGE_SOURCE brushconv)
  set(CPACK_COMPONENT_QT${major}_DEPENDS mime)
  set(thumbnails "")
  if((major EQUAL 5 AND BRUSHCONV_QT_THUMBNAILER) OR (major EQUAL 6 AND BRUSHCONV_KF6_BUILT))
    set(thumbnails "\nWith it comes a thumbnail creator for KDE's file managers (Dolphin,
the file dialogs), which asks for a picture at thumbnail size, so that a
thumbnail of even the largest brush file takes little memory.")
  endif()
  set(CPACK_DEBIAN_QT${major}_DESCRIPTION
"show brush images in Qt ${major} programs and KDE
A Qt ${major} image plugin for the brush format (a 16-byte header, then one
bit per pixel), so that every Qt ${major} program that opens pictures through
QImageReader (Gwenview, document viewers, file dialogs) opens brush files.
${thumbnails}
At full size the plugin makes a black-and-white picture of one bit a pixel;
asked for another size, it reduces while it decodes. It refuses pictures of
more than 268435456 pixels (16384 by 16384).")
  install(FILES "${PROJECT_BINARY_DIR}/doc/copyright" "${PROJECT_BINARY_DIR}/doc/changelog.gz"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/brushconv-qt${major}" COMPONENT qt${major})
endforeach()
