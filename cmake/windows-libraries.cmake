# What the Windows build takes from this Debian machine. The header-only libraries carry over,
# but never through /usr/include itself: the host's C headers there would shadow MinGW's. Their
# own folders are linked into a folder of their own. GoogleTest is built from Debian's sources.
set(VELARIX_WIN_INCLUDE ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${VELARIX_WIN_INCLUDE})
foreach(entry nlohmann CLI asio asio.hpp)
  if(NOT EXISTS /usr/include/${entry})
    message(FATAL_ERROR "/usr/include/${entry} is missing: run scripts/setup.sh windows")
  endif()
  file(CREATE_LINK /usr/include/${entry} ${VELARIX_WIN_INCLUDE}/${entry} SYMBOLIC)
endforeach()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${VELARIX_WIN_INCLUDE})
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${VELARIX_WIN_INCLUDE})
# Standalone Asio (libasio-dev), header only: the effects' device loop. Winsock underneath.
add_library(asio::asio INTERFACE IMPORTED)
target_include_directories(asio::asio SYSTEM INTERFACE ${VELARIX_WIN_INCLUDE})
target_compile_definitions(asio::asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(asio::asio INTERFACE ws2_32 mswsock)

# One self-contained executable per program: the C and C++ runtimes and winpthreads inside, so
# the folder runs on a bare Windows.
add_link_options(-static -static-libgcc -static-libstdc++)
# Windows 10 and later: the APIs below that level (WinHTTP's TLS options, GetTickCount64, ...).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)

if(VELARIX_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # GoogleTest 1.12 and later name its targets GTest::... itself.
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gmock ALIAS gmock)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endif()

# The local page's server and the tests' loopback servers: cpp-httplib as one header (Debian's is
# split, its other half a Linux library), taken from the Debian source of the same version by
# scripts/windows-httplib.sh.
file(REMOVE ${VELARIX_WIN_INCLUDE}/httplib.h)
if(NOT EXISTS ${CMAKE_BINARY_DIR}/cpp-httplib/httplib.h)
  message(FATAL_ERROR "${CMAKE_BINARY_DIR}/cpp-httplib/httplib.h is missing: run scripts/windows-httplib.sh")
endif()
add_library(httplib_headers INTERFACE)
target_include_directories(httplib_headers SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/cpp-httplib)
target_link_libraries(httplib_headers INTERFACE ws2_32 crypt32)
add_library(PkgConfig::HTTPLIB ALIAS httplib_headers)
