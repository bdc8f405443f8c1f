# SPDX-License-Identifier: Apache-2.0
# Read by CPack once per generator: the installer and the zip share a base name, and the
# installer takes the program's files as they are, without the zip's top folder.
if(CPACK_GENERATOR STREQUAL "NSIS")
  set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_FILE_NAME}-setup")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
endif()
# NSIS signs the installer once written, and the uninstaller before it goes into the installer:
# signing the installer afterwards would leave the uninstaller it writes unsigned. Read when
# CPack runs, so the certificate is the one named in the environment then.
set(CPACK_VANTREL_NSIS_SIGN "")
if(CPACK_GENERATOR STREQUAL "NSIS" AND NOT "$ENV{VANTREL_SIGN_PKCS12}" STREQUAL "")
  set(_vantrel_sign "'\"${CPACK_VANTREL_SIGN_FILE}\" --name \"${CPACK_NSIS_DISPLAY_NAME}\" \"%1\"' = 0")
  set(CPACK_VANTREL_NSIS_SIGN "!finalize ${_vantrel_sign}\n!uninstfinalize ${_vantrel_sign}")
endif()
