# Linux: the FHS layout (`vantrel` in bin/, its page and window icon in
# share/vantrel/, where resource_root() finds them from bin/), a desktop
# entry, the hicolor icons, a manual page, and the Debian package CPack makes
# of it: `cpack -G DEB` in the build directory (scripts/package_test.sh).
include(GNUInstallDirs)

set(VANTREL_MAINTAINER "Vantrel developers <vantrel@localhost>" CACHE STRING
    "The Debian package's maintainer (Name <address>)")

set(VANTREL_DATA_DIR ${CMAKE_INSTALL_DATADIR}/vantrel)
set(VANTREL_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/vantrel)
set(packaging ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Drawn at each size; built with the program, as the install takes them but
# builds nothing.
add_custom_command(OUTPUT ${packaging}/icons.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${packaging}/hicolor
  COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/packaging/hicolor_icons.py ${packaging}/hicolor
  COMMAND ${CMAKE_COMMAND} -E touch ${packaging}/icons.stamp
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/hicolor_icons.py ${PROJECT_SOURCE_DIR}/scripts/render_icons.py
    ${PROJECT_SOURCE_DIR}/icon.png
  COMMENT "Drawing the hicolor icons")
add_custom_target(vantrel_icons ALL DEPENDS ${packaging}/icons.stamp)

# Compressed as Debian wants them: gzip -9n, so no name or time in the header.
function(vantrel_gzip source target)
  execute_process(COMMAND gzip -9nc ${source} OUTPUT_FILE ${target} COMMAND_ERROR_IS_FATAL ANY)
endfunction()
configure_file(packaging/vantrel.1 ${packaging}/vantrel.1 @ONLY)
vantrel_gzip(${packaging}/vantrel.1 ${packaging}/vantrel.1.gz)
# A native package's changelog: one entry, for this version.
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${packaging}/changelog
  "vantrel (${PROJECT_VERSION}) stable; urgency=medium\n\n"
  "  * Vantrel ${PROJECT_VERSION}.\n\n"
  " -- ${VANTREL_MAINTAINER}  ${changelog_date}\n")
vantrel_gzip(${packaging}/changelog ${packaging}/changelog.gz)

install(TARGETS vantrel DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY frontend DESTINATION ${VANTREL_DATA_DIR})
install(FILES icon.png DESTINATION ${VANTREL_DATA_DIR})
install(FILES packaging/vantrel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(DIRECTORY ${packaging}/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
install(FILES ${packaging}/vantrel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/copyright ${packaging}/changelog.gz DESTINATION ${VANTREL_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantrel)
set(CPACK_PACKAGE_VENDOR "Vantrel developers")
set(CPACK_PACKAGE_CONTACT ${VANTREL_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tally-light relay for video switchers")
# Lines as the control file keeps them: no longer than 80 characters. A build
# without the Qt shell is the browser shell alone.
if(VANTREL_SHELL)
  set(shown "and shows it on the crew's phones. It runs as a window, or serves its page"
    "to a web browser.")
else()
  set(shown "and shows it on the crew's phones. It serves its page to a web browser.")
endif()
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Vantrel links to one video switcher (vMix, ATEM, TriCaster or OBS Studio),"
  "follows which inputs are on program and preview, and drives IP tally lights"
  "over HTTP: red on program, green on preview, off otherwise. It finds lights"
  "by mDNS, hands the tally on to TSL UMD displays and to lights made for vMix,"
  ${shown})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # vantrel_VERSION_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the program loads at run time, which no library it links names: Qt's
# display plugins for the window (the web engine's process comes with its
# library's dependencies); xdg-open for the browser shell's page,
# avahi-daemon for finding lights.
if(VANTREL_SHELL)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, avahi-daemon")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
