# SPDX-License-Identifier: Apache-2.0
# Windows: resources of vantrel-streamer.exe, install rules and the portable zip.
# Included from the top-level CMakeLists.txt when building for Windows.

set(VANTREL_WINDOWS_DIR "${PROJECT_SOURCE_DIR}/packaging/windows")
# One name for the version resource, the installer and the list of installed programs.
set(VANTREL_PUBLISHER Vantrel)
set(VANTREL_DISPLAY_NAME "Vantrel Streamer")
configure_file("${VANTREL_WINDOWS_DIR}/vantrel-streamer.rc.in"
               "${CMAKE_BINARY_DIR}/vantrel-streamer.rc" @ONLY)
target_sources(vantrel-streamer PRIVATE "${CMAKE_BINARY_DIR}/vantrel-streamer.rc")
if(MSVC)
  # The linker merges a listed .manifest into its own.
  target_sources(vantrel-streamer PRIVATE "${VANTREL_WINDOWS_DIR}/vantrel-streamer.manifest")
else()
  # mingw's linker adds no manifest: the resource script embeds it.
  target_compile_definitions(vantrel-streamer PRIVATE
    $<$<COMPILE_LANGUAGE:RC>:VANTREL_EMBED_MANIFEST>)
endif()

# The program and what it needs to run, in one folder: install() and then CPack's zip.
install(TARGETS vantrel-streamer RUNTIME_DEPENDENCY_SET vantrel_runtime RUNTIME DESTINATION .)

if(CMAKE_CROSSCOMPILING)
  # Qt's deploy tool (windeployqt) is a Windows program: from Linux the Qt libraries and
  # plugins are listed here, the rest comes from the dependency walk below.
  install(FILES "$<TARGET_FILE:Qt6::QWindowsIntegrationPlugin>" DESTINATION platforms)
  if(TARGET Qt6::QWindowsVistaStylePlugin)
    # The native look; without it Qt falls back to its plain Windows style.
    install(FILES "$<TARGET_FILE:Qt6::QWindowsVistaStylePlugin>" DESTINATION styles)
  endif()
  # The walk names Windows libraries in lower case, which a Linux file system does not
  # find for Qt6Core.dll and its kin: those are listed by their targets.
  install(FILES "$<TARGET_FILE:Qt6::Core>" "$<TARGET_FILE:Qt6::Gui>" "$<TARGET_FILE:Qt6::Widgets>"
          DESTINATION .)
  set(_vantrel_pre_include "^libcurl.*\\.dll$"
      "^libstdc\\+\\+-6\\.dll$" "^libgcc_s_seh-1\\.dll$" "^libwinpthread-1\\.dll$")
  set(_vantrel_pre_exclude ".*")
  # Where the cross-built libraries and the mingw runtime are.
  get_filename_component(_vantrel_qt_bin "${Qt6_DIR}/../../../bin" ABSOLUTE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
                  OUTPUT_VARIABLE _vantrel_libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libwinpthread-1.dll
                  OUTPUT_VARIABLE _vantrel_pthread OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(_vantrel_libstdcxx_dir "${_vantrel_libstdcxx}" DIRECTORY)
  get_filename_component(_vantrel_pthread_dir "${_vantrel_pthread}" DIRECTORY)
  set(_vantrel_dirs "${_vantrel_qt_bin}" "${_vantrel_libstdcxx_dir}" "${_vantrel_pthread_dir}")
else()
  # On Windows Qt's own deploy script copies the Qt libraries and plugins.
  qt_generate_deploy_app_script(
    TARGET vantrel-streamer
    OUTPUT_SCRIPT _vantrel_deploy_script
    NO_UNSUPPORTED_PLATFORM_ERROR)
  install(SCRIPT "${_vantrel_deploy_script}")
  # The other libraries (curl) come from the dependency walk; Qt and the system's are
  # left to the deploy script and to Windows.
  set(_vantrel_pre_include "")
  set(_vantrel_pre_exclude "^api-ms-" "^ext-ms-" "^qt6")
  get_target_property(_vantrel_curl_location CURL::libcurl LOCATION)
  get_filename_component(_vantrel_curl_dir "${_vantrel_curl_location}" DIRECTORY)
  set(_vantrel_dirs "${_vantrel_curl_dir}" "${_vantrel_curl_dir}/../bin")
endif()

set(_vantrel_dependency_args PRE_EXCLUDE_REGEXES ${_vantrel_pre_exclude})
if(_vantrel_pre_include)
  list(APPEND _vantrel_dependency_args PRE_INCLUDE_REGEXES ${_vantrel_pre_include})
endif()
install(RUNTIME_DEPENDENCY_SET vantrel_runtime
  DESTINATION .
  ${_vantrel_dependency_args}
  POST_EXCLUDE_REGEXES ".*[Ss]ystem32/.*\\.dll$"
  DIRECTORIES ${_vantrel_dirs})

if(CMAKE_CROSSCOMPILING AND CMAKE_STRIP)
  # Debian's mingw runtime libraries carry debug information (libstdc++ is 23 MB with it).
  install(CODE "
    file(GLOB _dlls \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/*.dll\")
    foreach(_dll IN LISTS _dlls)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded \"\${_dll}\")
    endforeach()")
endif()

# The portable zip, and the installer where NSIS is at hand.
include("${VANTREL_WINDOWS_DIR}/installer.cmake")
