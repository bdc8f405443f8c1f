# SPDX-License-Identifier: Apache-2.0
# Run by CPack once it has installed the files to pack and before it packs them: signs the
# program there (packaging/windows/sign-file) when the environment names a certificate, so
# that the zip and the installer carry the signed program. The build's own copy stays as
# linked.
if("$ENV{VANTREL_SIGN_PKCS12}" STREQUAL "")
  message(STATUS "${CPACK_PACKAGE_FILE_NAME}: unsigned (no VANTREL_SIGN_PKCS12)")
  return()
endif()
file(GLOB_RECURSE _vantrel_programs "${CPACK_TEMPORARY_DIRECTORY}/${CPACK_VANTREL_NSIS_PROGRAM}"
     "${CPACK_TEMPORARY_DIRECTORY}/*/${CPACK_VANTREL_NSIS_PROGRAM}")
list(REMOVE_DUPLICATES _vantrel_programs)
if(NOT _vantrel_programs)
  message(FATAL_ERROR "no ${CPACK_VANTREL_NSIS_PROGRAM} to sign in ${CPACK_TEMPORARY_DIRECTORY}")
endif()
execute_process(COMMAND "${CPACK_VANTREL_SIGN_FILE}" --name "${CPACK_NSIS_DISPLAY_NAME}"
                        ${_vantrel_programs}
                RESULT_VARIABLE _vantrel_signed)
if(NOT _vantrel_signed EQUAL 0)
  message(FATAL_ERROR "signing ${CPACK_VANTREL_NSIS_PROGRAM} failed")
endif()
