# The third-party parts of the Windows build, all from build/windows-deps/
# (scripts/build-windows-deps.sh): imported targets under the same names
# that the Linux build gets from Debian's packages.
if(NOT EXISTS ${BRISVANE_WINDOWS_DEPS}/stamp)
  message(FATAL_ERROR "Нет сторонних частей для Windows в ${BRISVANE_WINDOWS_DEPS}: "
                      "запустите scripts/build-windows-deps.sh (или make windows).")
endif()

# Windows 10 is the oldest system served; UTF-16 ("W") forms of the API only.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)

# Asio's sockets through select() rather than I/O completion ports. With
# completion ports, every event loop that has used a timer joins a helper
# thread when it is destroyed, and under wine that join now and then never
# returns (or the helper posts to the closed port afterwards): the tests
# could not run reliably. A scan keeps a few hundred sockets on one loop,
# which select() serves well. BRISVANE_WINDOWS_IOCP=ON builds the
# completion-port form, to compare on a real Windows machine.
option(BRISVANE_WINDOWS_IOCP "Asio on I/O completion ports instead of select()" OFF)
if(NOT BRISVANE_WINDOWS_IOCP)
  add_compile_definitions(BOOST_ASIO_DISABLE_IOCP)
endif()

find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)

set(headers ${BRISVANE_WINDOWS_DEPS}/include)
file(STRINGS ${headers}/boost/version.hpp boost_version REGEX "define BOOST_VERSION ")
string(REGEX MATCH "[0-9]+" boost_version "${boost_version}")
if(boost_version LESS 108100)
  message(FATAL_ERROR "Нужен Boost 1.81 или новее, найден ${boost_version}")
endif()

# Asio on Windows: Winsock and its extensions.
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${headers}
                                                INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${headers})
# fmt header-only: no fmt library is built for Windows.
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${headers}
                                          INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)

set(GTest_DIR ${BRISVANE_WINDOWS_DEPS}/googletest/lib/cmake/GTest)

# Tests and test discovery run the Windows programs under wine, in a wine
# prefix of the build tree. Programs there see the build machine's files
# through drive Z:.
if(CMAKE_CROSSCOMPILING)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh ${CMAKE_BINARY_DIR}/wine-prefix)
endif()
