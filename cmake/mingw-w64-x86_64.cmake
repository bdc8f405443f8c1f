# SPDX-License-Identifier: Apache-2.0
# Cross toolchain: 64-bit Windows with Debian's mingw-w64, posix thread model
# (the win32 model has no std::thread / std::mutex in GCC 12).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)

# Libraries cross-built for this target live in one prefix (see scripts/windows-toolchain).
if(DEFINED ENV{VANTREL_WIN64_PREFIX})
    set(VANTREL_WIN64_PREFIX "$ENV{VANTREL_WIN64_PREFIX}" CACHE PATH "Prefix of the cross-built libraries")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
if(VANTREL_WIN64_PREFIX)
    list(APPEND CMAKE_FIND_ROOT_PATH "${VANTREL_WIN64_PREFIX}")
    list(APPEND CMAKE_PREFIX_PATH "${VANTREL_WIN64_PREFIX}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Running a built test program goes through wine.
find_program(VANTREL_WINE wine)
if(VANTREL_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VANTREL_WINE})
endif()

# Runtime dependencies of the Windows programs (install(RUNTIME_DEPENDENCY_SET)) are read
# with mingw's objdump.
set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM windows+pe)
set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL objdump)
set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND ${_mingw}-objdump)

# Qt's tools (moc, rcc, uic) are Debian's own, of the same Qt version.
if(NOT DEFINED QT_HOST_PATH AND EXISTS /usr/lib/x86_64-linux-gnu/cmake/Qt6HostInfo)
  set(QT_HOST_PATH /usr)
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
endif()
