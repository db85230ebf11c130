# The brush MIME type (image/x-brush: the magic and *.brush), which the
# gdk-pixbuf loader, the Qt plugins and the glycin loader are found by, in
# a package of its own, brushconv-mime, that each of their packages depends
# on at the same version: two packages may not both ship the one file.
# Built when any of them is.
if(NOT BRUSHCONV_PIXBUF_BUILT AND NOT BRUSHCONV_QT_BUILT AND NOT BRUSHCONV_GLYCIN_BUILT)
  return()
endif()

install(FILES mime/brushconv.xml DESTINATION "${CMAKE_INSTALL_DATADIR}/mime/packages" COMPONENT mime)
install(FILES "${PROJECT_BINARY_DIR}/doc/copyright" "${PROJECT_BINARY_DIR}/doc/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/brushconv-mime" COMPONENT mime)

set(CPACK_DEB_COMPONENT_INSTALL ON)
list(APPEND CPACK_COMPONENTS_ALL Unspecified mime)
set(CPACK_DEBIAN_MIME_PACKAGE_NAME brushconv-mime)
set(CPACK_DEBIAN_MIME_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_MIME_PACKAGE_SOURCE brushconv)
# No scripts of its own: shared-mime-info's trigger updates the database
# when the file comes and goes.
set(CPACK_DEBIAN_MIME_PACKAGE_DEPENDS "shared-mime-info")
set(CPACK_DEBIAN_MIME_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_MIME_DESCRIPTION
"brush image type for file managers and viewers
The MIME type image/x-brush: brush images (a 16-byte header, then one bit
per pixel) known by their content and by the name *.brush. The viewer
plugins of brushconv-pixbuf, brushconv-qt5, brushconv-qt6 and
brushconv-glycin are found by it.")
# Each plugin package depends on this one at its own version.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
if(BRUSHCONV_PIXBUF_BUILT)
  set(CPACK_COMPONENT_PIXBUF_DEPENDS mime)
endif()
