# Installation layout and the Debian package of the desktop program.
#   cmake --install build --prefix DIR      installs into DIR (bin/, share/)
#   scripts/package [BUILD_DIR]             builds the .deb with cpack -G DEB
set(VL_APP_ID net.vellumark.Desktop)
set(VL_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

include(GNUInstallDirs)
install(TARGETS vellumark RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${VL_PACKAGING_DIR}/${VL_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(${VL_PACKAGING_DIR}/${VL_APP_ID}.metainfo.xml.in
               ${CMAKE_CURRENT_BINARY_DIR}/${VL_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${VL_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/../assets/vellumark.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/512x512/apps RENAME ${VL_APP_ID}.png)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/../assets/icon.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME ${VL_APP_ID}.svg)

set(CPACK_PACKAGE_NAME vellumark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Vellumark)
set(CPACK_PACKAGE_CONTACT "Vellumark <support@vellumark.net>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Zero-knowledge email archive")
set(CPACK_PACKAGE_DESCRIPTION
    "Desktop client of a zero-knowledge e-mail archive: IMAP mailboxes are archived\n\
incrementally, every message sealed on the device before upload, and browsed and\n\
searched locally.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://vellumark.net/)
# Shared libraries come from dpkg-shlibdeps; these are loaded at run time or started.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "glib-networking, xdg-utils, ca-certificates")
# Fonts that cover the scripts and emoji of real mail, so no glyph shows as a box.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-core, fonts-noto-cjk, fonts-noto-color-emoji")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | org.freedesktop.secrets")
include(CPack)

# The installed tree and the Debian package: unpacked into a clean root, the desktop
# entry, metainfo and icon must be where desktops look and must validate.
if(NOT VL_SANITIZE)
  add_test(NAME packaging
           COMMAND bash ${VL_PACKAGING_DIR}/package_test.sh ${CMAKE_BINARY_DIR}
                   ${CMAKE_BINARY_DIR}/package-test)
  set_tests_properties(packaging PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)
endif()
