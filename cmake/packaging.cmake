# What `cmake --install` puts on the system, and the Debian packages CPack makes of it: `quvira`
# (the desktop app) and `quvira-server` (the server as a socket-activated system service).
include(GNUInstallDirs)

set(QUVIRA_APP_ID com.quvira.desktop)

if(TARGET quvira)
  install(TARGETS quvira RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT desktop)
  install(FILES ${CMAKE_SOURCE_DIR}/data/${QUVIRA_APP_ID}.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT desktop)
  install(FILES ${CMAKE_SOURCE_DIR}/data/${QUVIRA_APP_ID}.metainfo.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT desktop)
  # The hicolor theme names icons by the application id; 128x128@2x is the 256x256 image.
  foreach(icon IN ITEMS "32x32:32x32" "128x128:128x128" "128x128@2x:256x256")
    string(REPLACE ":" ";" icon "${icon}")
    list(GET icon 0 source)
    list(GET icon 1 size)
    install(FILES ${CMAKE_SOURCE_DIR}/icons/${source}.png
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
      RENAME ${QUVIRA_APP_ID}.png COMPONENT desktop)
  endforeach()
endif()

if(TARGET quvira-server)
  install(TARGETS quvira-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
  # The program finds its module at ../lib/quvira-server/ from its own folder.
  install(TARGETS quvira-server-engines LIBRARY DESTINATION lib/quvira-server COMPONENT server)
  # Debian 12 reads units from /lib/systemd/system, which is /usr/lib/systemd/system there.
  install(FILES ${CMAKE_SOURCE_DIR}/data/server/quvira-server.service
    ${CMAKE_SOURCE_DIR}/data/server/quvira-server.socket
    DESTINATION lib/systemd/system COMPONENT server)
  install(FILES ${CMAKE_SOURCE_DIR}/data/server/quvira-server.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT server)
endif()

set(QUVIRA_PACKAGE_MAINTAINER "Quvira developers <dev@quvira.invalid>"
  CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_PACKAGE_NAME quvira)
set(CPACK_PACKAGE_VENDOR Quvira)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QUVIRA_PACKAGE_MAINTAINER}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://github.com/lantre/quvira)
# Depends come from the libraries each binary links (GTK 4, WebKitGTK 6.0, libsecret, ...).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME quvira)
set(CPACK_COMPONENT_DESKTOP_DESCRIPTION
  "Desktop to-do client: capture to-dos from a sentence, the clipboard or images\nQuvira signs in to a to-do server and captures to-dos from a typed sentence, new clipboard text or images; the server turns them into structured to-dos. The sign-in token and the model key are kept in the desktop's Secret Service.")
# Secrets need a Secret Service on the session bus; the interface is in Chinese, and to-dos may
# hold emoji, which show as empty boxes without a colour emoji font; the local server is the
# default one.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_RECOMMENDS
  "quvira-server, gnome-keyring | org.freedesktop.secrets, fonts-noto-cjk, fonts-noto-color-emoji")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME quvira-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_COMPONENT_SERVER_DESCRIPTION
  "To-do server for the Quvira desktop app\nquvira-server keeps accounts, to-dos and images in SQLite or PostgreSQL and turns sentences, copied text and images into structured to-dos with a built-in parser, OCR or the account's language model. Installed as a system service for every local user, started on the first request to port 40400 on the loopback addresses.")
# OCR needs the language data for Chinese and English.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "tesseract-ocr-chi-sim, tesseract-ocr-eng")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/data/server/postinst ${CMAKE_SOURCE_DIR}/data/server/prerm
  ${CMAKE_SOURCE_DIR}/data/server/postrm)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_COMPONENTS_ALL)
if(TARGET quvira)
  list(APPEND CPACK_COMPONENTS_ALL desktop)
endif()
if(TARGET quvira-server)
  list(APPEND CPACK_COMPONENTS_ALL server)
endif()
include(CPack)
