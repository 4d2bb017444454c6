# The Debian package: `cpack -G DEB` in a build tree (a Release build is the one to ship).
# Its dependencies come from the programs' shared libraries (dpkg-shlibdeps, from dpkg-dev).

set(BRENVIK_PACKAGE_CONTACT "Brenvik maintainers <maintainers@brenvik.example>" CACHE STRING
    "The maintainer named in the Debian package")

set(CPACK_PACKAGE_NAME brenvik)
set(CPACK_PACKAGE_VENDOR "Brenvik")
set(CPACK_PACKAGE_CONTACT "${BRENVIK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "rewrite a drone flight controller's firmware over a serial line")
set(CPACK_PACKAGE_DESCRIPTION
    "Brenvik asks the running firmware of a flight controller to enter its boot loader, switches the\n"
    "serial line from 19200 to 115200 bit/s and sends the new firmware image in numbered 512-byte\n"
    "blocks. It offers a Qt window (brenvik), a command-line flasher (brenvik-flash) and a simulated\n"
    "flight controller on a pseudo-terminal (brenvik-sim).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window's texts are Chinese; a CJK font shows them. Qt's own translations make its standard
# buttons and the file dialog Chinese too on a Chinese desktop.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-wqy-microhei | fonts-noto-cjk, qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${BRENVIK_HOMEPAGE_URL}")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
