# The Windows packages: `cpack -G NSIS` and `cpack -G ZIP` in the mingw build tree make
#   Brenvik-<version>-win64.exe  an installer (NSIS, 64-bit, cmake/windows/NSIS.template.in):
#                                per-machine (Program Files) or per-user (the user's Programs
#                                folder), chosen on a page or with /AllUsers or /CurrentUser;
#                                a Start-menu shortcut for the window, an entry in the
#                                system's list of programs and the automation class's
#                                registration, whose uninstaller removes exactly the files it
#                                put there and the class's registration that names them
#   Brenvik-<version>-win64.zip  the same files to unpack anywhere
# Both hold every install() component: bin\brenvik.exe (window), bin\brenvik-flash.exe and the
# --json schema (flash), and LICENSE.txt and README.txt at the top. The programs are copied as
# built (not stripped), so the packages' .exe files are the build's byte for byte.

# The licence and a short note, with Windows line ends so that any editor shows them.
configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_BINARY_DIR}/packaging/LICENSE.txt
               @ONLY NEWLINE_STYLE CRLF)
configure_file(${PROJECT_SOURCE_DIR}/data/windows/README.txt.in
               ${CMAKE_BINARY_DIR}/packaging/README.txt @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_BINARY_DIR}/packaging/LICENSE.txt ${CMAKE_BINARY_DIR}/packaging/README.txt
        DESTINATION . COMPONENT flash)

set(CPACK_PACKAGE_NAME Brenvik)
set(CPACK_PACKAGE_VENDOR "the Brenvik authors")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Flashes a drone flight controller's firmware over a serial line")
set(CPACK_SYSTEM_NAME win64)
set(CPACK_PACKAGE_FILE_NAME "Brenvik-${PROJECT_VERSION}-win64")
set(CPACK_PACKAGE_INSTALL_DIRECTORY Brenvik)
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY Brenvik)
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_BINARY_DIR}/packaging/LICENSE.txt)
set(CPACK_MONOLITHIC_INSTALL ON)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_STRIP_FILES OFF)

# The installer, from this project's own template (CPack's asks for administrator rights and
# gives no choice between per-user and per-machine; it also builds a 32-bit installer, which
# a 64-bit-only Wine cannot run).
set(CPACK_MODULE_PATH ${PROJECT_SOURCE_DIR}/cmake/windows)
set(CPACK_NSIS_PACKAGE_NAME "Brenvik ${PROJECT_VERSION}")
set(CPACK_NSIS_DISPLAY_NAME "Brenvik")
set(CPACK_NSIS_BRANDING_TEXT "Brenvik ${PROJECT_VERSION}")
set(CPACK_NSIS_MUI_ICON ${PROJECT_SOURCE_DIR}/data/windows/brenvik.ico)
set(CPACK_NSIS_MUI_UNIICON ${PROJECT_SOURCE_DIR}/data/windows/brenvik.ico)
set(CPACK_NSIS_INSTALLED_ICON_NAME "bin\\brenvik.exe")
set(CPACK_NSIS_UNINSTALL_NAME Uninstall)
# An earlier installation of the same scope is uninstalled first. PATH is left alone.
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_COMPRESSOR "/SOLID lzma")
# The Start-menu shortcut: in the Programs folder itself, named as the program.
set(CPACK_NSIS_CREATE_ICONS_EXTRA [[CreateShortCut "$SMPROGRAMS\Brenvik.lnk" "$INSTDIR\bin\brenvik.exe"]])
set(CPACK_NSIS_DELETE_ICONS_EXTRA [[Delete "$SMPROGRAMS\Brenvik.lnk"]])
# URLInfoAbout only when a web page is named (-DBRENVIK_HOMEPAGE_URL=...). Unlike the Linux
# build's metainfo, which must name one, the entry needs none, so none by default.
set(BRENVIK_HOMEPAGE_URL "" CACHE STRING "The project's web page, named in the installer's entry in the list of programs")
set(CPACK_NSIS_URL_INFO_ABOUT "${BRENVIK_HOMEPAGE_URL}")

# The automation class that the installer registers and the uninstaller removes: the names of
# automation_names/automation_names.h, which the program registers with.
file(READ ${PROJECT_SOURCE_DIR}/automation_names/automation_names.h BRENVIK_AUTOMATION_NAMES)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/automation_names/automation_names.h)
foreach(name CLASS_ID PROG_ID VERSIONED_PROG_ID)
  string(REPLACE "NAME" "${name}" pattern [[inline constexpr char NAME\[\] = "([^"]+)";]])
  if(NOT BRENVIK_AUTOMATION_NAMES MATCHES "${pattern}")
    message(FATAL_ERROR "automation_names.h: no ${name}")
  endif()
  set(CPACK_BRENVIK_${name} "${CMAKE_MATCH_1}")
endforeach()
string(TOUPPER "{${CPACK_BRENVIK_CLASS_ID}}" CPACK_BRENVIK_CLASS_ID)

set(CPACK_GENERATOR "NSIS;ZIP")
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
