# cpack -G DEB (in the build folder) makes the Debian package of what cmake --install lays out,
# under /usr. The libraries' packages come from dpkg-shlibdeps; the QML modules, the SVG plugin and
# the accessibility bus are loaded at run time, so they are named here.
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Quorvel)
set(CPACK_PACKAGE_CONTACT "${QUORVEL_SUPPORT_ADDRESS}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Transcripts of WhatsApp voice notes, made on this computer")
set(CPACK_PACKAGE_DESCRIPTION "Quorvel transcribes WhatsApp voice notes on the user's own computer with its own speech engine and shows each transcript beside its voice-note bubble.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quorvel <${QUORVEL_SUPPORT_ADDRESS}>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${QUORVEL_WEBSITE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "qml6-module-qtquick, qml6-module-qtqml, qml6-module-qtqml-workerscript, qml6-module-qtquick-window, qml6-module-qtquick-controls, qml6-module-qtquick-layouts, qml6-module-qtquick-templates, libqt6svg6, at-spi2-core")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-shell-extension-appindicator | trayer")
set(CPACK_STRIP_FILES ON)
include(CPack)
