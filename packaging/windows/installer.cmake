# SPDX-License-Identifier: Apache-2.0
# The portable zip and the installer (CPack), for the program installed by the including
# project. Included by cmake/windows-app.cmake, and by packaging/windows/check-installer for an
# installer around a stand-in program. Needs PROJECT_VERSION, VANTREL_WINDOWS_DIR,
# VANTREL_PUBLISHER, VANTREL_DISPLAY_NAME and VANTREL_DEFAULT_SERVER_URL.

# The licence and the list of what else comes with the program (and under which licences)
# travel beside it, in the zip and in the installed folder; the installer also shows the
# licence on a page of its own.
get_filename_component(_vantrel_top "${VANTREL_WINDOWS_DIR}/../.." ABSOLUTE)
install(FILES "${_vantrel_top}/LICENSE" "${_vantrel_top}/THIRD-PARTY" DESTINATION .)
set(CPACK_RESOURCE_FILE_LICENSE "${_vantrel_top}/LICENSE")

# The installer where NSIS is at hand (Debian: nsis).
find_program(VANTREL_MAKENSIS makensis)
set(CPACK_GENERATOR ZIP)
if(VANTREL_MAKENSIS)
  list(APPEND CPACK_GENERATOR NSIS)
endif()
set(CPACK_PACKAGE_NAME vantrel-streamer)
set(CPACK_PACKAGE_VENDOR "${VANTREL_PUBLISHER}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_FILE_NAME "vantrel-streamer-${PROJECT_VERSION}-win64")
# Per generator: the installer's file name ends in -setup.
set(CPACK_PROJECT_CONFIG_FILE "${VANTREL_WINDOWS_DIR}/cpack-options.cmake")
# The zip opens to one folder with the program in it.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# The installer: our own script (per user, no administrator rights), see NSIS.template.in.
set(CPACK_MODULE_PATH "${VANTREL_WINDOWS_DIR}")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "${VANTREL_DISPLAY_NAME}")
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY VantrelStreamer)
set(CPACK_NSIS_DISPLAY_NAME "${VANTREL_DISPLAY_NAME}")
set(CPACK_NSIS_MUI_ICON "${VANTREL_WINDOWS_DIR}/vantrel-streamer.ico")
set(CPACK_NSIS_MUI_UNIICON "${VANTREL_WINDOWS_DIR}/vantrel-streamer.ico")
set(CPACK_NSIS_UNINSTALL_NAME uninstall)
set(CPACK_VANTREL_NSIS_PROGRAM vantrel-streamer.exe)
# The installer's page for the session service's address starts from the program's default.
set(CPACK_VANTREL_DEFAULT_SERVER_URL "${VANTREL_DEFAULT_SERVER_URL}")
# Signing, when the environment names a certificate (see sign-file): the program before it
# is packed, then the installer and its uninstaller as NSIS writes them (cpack-options.cmake).
set(CPACK_VANTREL_SIGN_FILE "${VANTREL_WINDOWS_DIR}/sign-file")
set(CPACK_PRE_BUILD_SCRIPTS "${VANTREL_WINDOWS_DIR}/sign-staged.cmake")
include(CPack)
