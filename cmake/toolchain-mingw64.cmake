# Cross-compiling brisvane for Windows x86-64 with Debian's mingw-w64, posix
# thread model (std::thread and std::mutex need it). Every program is linked
# statically: nothing but Windows' own DLLs is needed beside it.
#
# Third-party parts come from build/windows-deps/ (scripts/build-windows-deps.sh):
# OpenSSL and GoogleTest built for Windows, and include/, a folder of links
# to the header-only libraries in /usr/include (Boost, nlohmann-json, fmt).
# /usr/include itself is never searched: it holds Linux headers.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BRISVANE_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BRISVANE_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRISVANE_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${BRISVANE_MINGW}-windres)
set(CMAKE_AR ${BRISVANE_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${BRISVANE_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")

get_filename_component(BRISVANE_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps" ABSOLUTE)
set(BRISVANE_WINDOWS_DEPS "${BRISVANE_WINDOWS_DEPS}" CACHE PATH "Third-party parts built for Windows")

# Libraries and headers: the mingw-w64 sysroot (Windows API, zlib) and the
# deps folder; programs (perl, python3, the emulator) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${BRISVANE_MINGW} ${BRISVANE_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(OPENSSL_ROOT_DIR ${BRISVANE_WINDOWS_DEPS}/openssl)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
