# A viewer's desktop entry, which offers that viewer for brush files, and
# the package's note on it for lintian (PACKAGE.lintian-overrides beside
# the entry, or the file given after VIEWER_PREFIX, installed as PACKAGE),
# in the cpack component COMPONENT.
# Installed only where the viewer finds our plugin: under the prefix of the
# library the viewer reads pictures with (/usr, the package's). The binary
# tarball and an install elsewhere carry no entry that would offer the
# viewer a file it cannot read.
include_guard(GLOBAL)

function(brushconv_install_viewer_entry entry package component viewer_prefix)
  set(overrides ${package}.lintian-overrides)
  if(ARGC GREATER 4)
    set(overrides ${ARGV4})
  endif()
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"${viewer_prefix}\")
      file(INSTALL \"${CMAKE_CURRENT_SOURCE_DIR}/${entry}\"
           DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\")
      file(INSTALL \"${CMAKE_CURRENT_SOURCE_DIR}/${overrides}\"
           DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/lintian/overrides\" RENAME ${package})
    endif()
  " COMPONENT ${component})
endfunction()
