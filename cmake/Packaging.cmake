# The Debian packages: `cpack -G DEB` in a build tree (a Release build is the one to ship) makes
# two from the install components (data/CMakeLists.txt):
#   brenvik-flash  component flash: the flasher, the simulator, their manual pages, the udev rule
#                  and the shell completions; depends on the C and C++ runtime and Avahi's
#                  client library only
#   brenvik        component window: the Qt window with its desktop entry, icons, metainfo and
#                  manual page; depends on Qt and on brenvik-flash of the same version
# Each package's dependencies on shared libraries come from its own programs (dpkg-shlibdeps,
# from dpkg-dev). The Debian revision is that of the top entry of data/deb/changelog, whose
# upstream part must be the project's version.

set(BRENVIK_PACKAGE_CONTACT "Brenvik maintainers <maintainers@brenvik.example>" CACHE STRING
    "The maintainer named in the Debian packages")

file(STRINGS ${PROJECT_SOURCE_DIR}/data/deb/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^brenvik \\(([^)-]+)-([^)]+)\\) ")
  message(FATAL_ERROR "data/deb/changelog: the top line names no version: ${changelog_top}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "data/deb/changelog: its top entry is for ${CMAKE_MATCH_1}, the project is ${PROJECT_VERSION}; "
                      "add an entry for ${PROJECT_VERSION}")
endif()
set(BRENVIK_DEB_REVISION ${CMAKE_MATCH_2})

set(CPACK_PACKAGE_NAME brenvik)
set(CPACK_PACKAGE_VENDOR "Brenvik")
set(CPACK_PACKAGE_CONTACT "${BRENVIK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# Each package's description: the synopsis, then the long description in one string (lines
# under 80 characters; CPack indents them by one space, and turns an empty line into " .").
set(brenvik_about [=[
Brenvik asks the running firmware of a flight controller to enter its
boot loader, switches the serial line from 19200 to 115200 bit/s and
sends the new firmware image in numbered 512-byte blocks as the boot
loader asks for them.]=])
set(CPACK_DEBIAN_FLASH_DESCRIPTION "flash a drone flight controller's firmware over a serial line
${brenvik_about}

This package contains the command-line flasher brenvik-flash, which can
also flash several boards at once or each board plugged in, and
brenvik-sim, a simulated flight controller on a pseudo-terminal. A udev
rule keeps ModemManager away from the common USB serial adapters and
gives them to the dialout group and to the user at the desktop.")
set(CPACK_DEBIAN_WINDOW_DESCRIPTION "flash a drone flight controller's firmware (Qt window)
${brenvik_about}

This package contains the window brenvik, which lists the machine's
serial ports as they come and go and shows the upgrade's progress and
log. Its texts are Chinese.")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL flash)
if(TARGET brenvik)
  list(APPEND CPACK_COMPONENTS_ALL window)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${BRENVIK_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_SOURCE brenvik)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${BRENVIK_HOMEPAGE_URL}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

set(CPACK_DEBIAN_FLASH_PACKAGE_NAME brenvik-flash)
set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME brenvik)
# dpkg-shlibdeps adds the Qt and runtime libraries to this.
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "brenvik-flash (= ${PROJECT_VERSION}-${BRENVIK_DEB_REVISION})")
# What the window's features need besides its libraries: its texts are Chinese, and a CJK font
# shows them (the dialog's font is WenQuanYi Micro Hei, else any Simplified Chinese family); Qt's
# own translations make its standard buttons and the file dialog Chinese too on a Chinese
# desktop; automation offers its object on the D-Bus session bus; the log pane's "open the
# folder" hands the folder to xdg-open.
set(CPACK_DEBIAN_WINDOW_PACKAGE_RECOMMENDS
    "fonts-wqy-microhei | fonts-noto-cjk, qt6-translations-l10n, default-dbus-session-bus | dbus-session-bus, xdg-utils")
# The bash completions work once bash-completion loads them (zsh and fish need nothing more).
set(CPACK_DEBIAN_FLASH_PACKAGE_SUGGESTS "bash-completion")

# The programs as Debian strips them: besides the symbols, the compiler's .comment and .note.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebStrip.cmake)
set(CPACK_BRENVIK_STRIP "${CMAKE_STRIP}")

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
