# What `cmake --install` puts on the system, and the Debian package CPack makes of it.
include(GNUInstallDirs)

set(QUVIRA_APP_ID com.quvira.desktop)

install(TARGETS quvira RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/data/${QUVIRA_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/data/${QUVIRA_APP_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# The hicolor theme names icons by the application id; 128x128@2x is the 256x256 image.
foreach(icon IN ITEMS "32x32:32x32" "128x128:128x128" "128x128@2x:256x256")
  string(REPLACE ":" ";" icon "${icon}")
  list(GET icon 0 source)
  list(GET icon 1 size)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${source}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
    RENAME ${QUVIRA_APP_ID}.png)
endforeach()

set(QUVIRA_PACKAGE_MAINTAINER "Quvira developers <dev@quvira.invalid>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME quvira)
set(CPACK_PACKAGE_VENDOR Quvira)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop to-do client: capture to-dos from a sentence, the clipboard or images")
set(CPACK_PACKAGE_DESCRIPTION
  "Quvira signs in to a to-do server and captures to-dos from a typed sentence, new clipboard text or images; the server turns them into structured to-dos. The sign-in token and the model key are kept in the desktop's Secret Service.")
set(CPACK_PACKAGE_CONTACT "${QUVIRA_PACKAGE_MAINTAINER}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://github.com/lantre/quvira)
# Depends come from the libraries the binary links (GTK 4, WebKitGTK 6.0, libsecret, Brotli, ...).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Secrets need a Secret Service on the session bus; the interface is in Chinese, and to-dos may
# hold emoji, which show as empty boxes without a colour emoji font.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "gnome-keyring | org.freedesktop.secrets, fonts-noto-cjk, fonts-noto-color-emoji")
include(CPack)
