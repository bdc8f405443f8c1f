# SPDX-License-Identifier: Apache-2.0
# Install rules and the Debian package of the session service, for the standalone build:
#   cmake -S server -B build-deb -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_TESTS=OFF
#   cmake --build build-deb -j2 && (cd build-deb && cpack -G DEB)
# In the whole tree the top-level project owns install() and CPack (the Windows
# installer), so nothing here applies there.
if(NOT CMAKE_SOURCE_DIR STREQUAL CMAKE_CURRENT_SOURCE_DIR)
  return()
endif()

# The unit starts /usr/bin/vantrel-session-service, so that is where a plain
# `cmake --install` of this build puts the program too.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()

include(GNUInstallDirs)

set(VANTREL_PACKAGING_DIR "${CMAKE_CURRENT_LIST_DIR}/../packaging")
set(VANTREL_OPERATOR_GUIDE "${CMAKE_CURRENT_LIST_DIR}/../../docs/service.md")
# LICENSE and THIRD-PARTY at the top of the source tree, shared with the Windows packages.
set(VANTREL_LICENSE_DIR "${CMAKE_CURRENT_LIST_DIR}/../..")
set(VANTREL_DOC_DIR "${CMAKE_INSTALL_DATADIR}/doc/vantrel-session-service")

# The unit and the settings file sit where systemd and the unit look for them, whatever
# the prefix; the unit names the program by its absolute path, so any prefix but /usr
# would leave it pointing at nothing. Checked before anything is written;
# `--component program` installs the program alone.
install(CODE "
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    message(FATAL_ERROR \"The systemd unit starts /usr/bin/vantrel-session-service: install \"
      \"with --prefix /usr, or only the program with --component program.\")
  endif()" COMPONENT system)
install(TARGETS vantrel-session-service
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)

install(FILES "${VANTREL_PACKAGING_DIR}/vantrel-session-service.service"
  DESTINATION /lib/systemd/system
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  COMPONENT system)
install(FILES "${VANTREL_PACKAGING_DIR}/vantrel-session-service.default"
  DESTINATION /etc/default
  RENAME vantrel-session-service
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  COMPONENT system)

# What Debian's policy asks of every package: the licence terms in the machine-readable
# format, the changelog and a manual page, both compressed as dpkg-deb expects them
# (gzip -9n: no name or time in the header, so the same input gives the same bytes).
set(VANTREL_DEB_DIR "${VANTREL_PACKAGING_DIR}/deb")
set(VANTREL_MAN_PAGE "${VANTREL_PACKAGING_DIR}/vantrel-session-service.8")
find_program(VANTREL_GZIP gzip REQUIRED)
set(VANTREL_COMPRESSED_DIR "${CMAKE_CURRENT_BINARY_DIR}/compressed")
file(MAKE_DIRECTORY "${VANTREL_COMPRESSED_DIR}")
foreach(_vantrel_source IN ITEMS "${VANTREL_DEB_DIR}/changelog" "${VANTREL_MAN_PAGE}")
  get_filename_component(_vantrel_name "${_vantrel_source}" NAME)
  execute_process(COMMAND "${VANTREL_GZIP}" -9n -c "${_vantrel_source}"
    OUTPUT_FILE "${VANTREL_COMPRESSED_DIR}/${_vantrel_name}.gz"
    RESULT_VARIABLE _vantrel_gzip_result)
  if(NOT _vantrel_gzip_result EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${_vantrel_source}")
  endif()
  # An edit of the source compresses it again at the next build.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_vantrel_source}")
endforeach()

install(FILES
    "${VANTREL_OPERATOR_GUIDE}"
    "${VANTREL_DEB_DIR}/copyright"
    "${VANTREL_COMPRESSED_DIR}/changelog.gz"
    "${VANTREL_LICENSE_DIR}/THIRD-PARTY"
  DESTINATION ${VANTREL_DOC_DIR}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  COMPONENT docs)
install(FILES "${VANTREL_COMPRESSED_DIR}/vantrel-session-service.8.gz"
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  COMPONENT docs)
install(FILES
    "${VANTREL_PACKAGING_DIR}/Caddyfile.example"
    "${VANTREL_PACKAGING_DIR}/tls-credentials.conf"
  DESTINATION ${VANTREL_DOC_DIR}/examples
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  COMPONENT docs)

# dpkg keeps an operator's edits of these across upgrades and asks before replacing them.
set(VANTREL_DEB_CONFFILES "${CMAKE_CURRENT_BINARY_DIR}/deb-control/conffiles")
file(WRITE "${VANTREL_DEB_CONFFILES}" "/etc/default/vantrel-session-service\n")

set(VANTREL_PACKAGE_MAINTAINER "Vantrel maintainers <maintainers@vantrel.example>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantrel-session-service)
set(CPACK_PACKAGE_VENDOR Vantrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VANTREL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Session service for Vantrel streamers and their managers")
# Lines of the control file's long description, as dpkg shows them.
set(CPACK_PACKAGE_DESCRIPTION [=[
A streamer's desktop client starts a session on this service and receives
a manager code. A manager who joins with the code on the service's web page
can ask for the streamer's computer to be shut down: the client picks the
request up and reports it executed. Sessions are kept in SQLite. Runs under
systemd as a user of its own, behind a reverse proxy or with its own TLS.]=])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the libraries the program links (dpkg-shlibdeps, from dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# sqlite3 for backups of the running database; caddy as the reverse proxy.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "sqlite3, caddy")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${VANTREL_DEB_CONFFILES}"
  "${VANTREL_DEB_DIR}/postinst"
  "${VANTREL_DEB_DIR}/prerm"
  "${VANTREL_DEB_DIR}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
