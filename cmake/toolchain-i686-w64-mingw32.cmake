# Cross build for 32-bit Windows with mingw-w64 (i686). The posix thread
# model of the compiler is the one whose C++ library has std::thread; the
# module avoids its thread library all the same (cmake/windows.cmake).
#
# Libraries that Debian does not package for this target (LZO, OpenSSL's
# libcrypto, GoogleTest) and the header-only libraries the tools use are
# built or copied by scripts/setup-cross into one prefix, searched here
# instead of the build machine's /usr so that no Linux header or library
# reaches a Windows target.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_AR i686-w64-mingw32-gcc-ar-posix CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB i686-w64-mingw32-gcc-ranlib-posix CACHE FILEPATH "Ranlib")

if(DEFINED ENV{KESTRALON_CROSS_PREFIX})
  set(KESTRALON_CROSS_PREFIX "$ENV{KESTRALON_CROSS_PREFIX}")
else()
  set(KESTRALON_CROSS_PREFIX /opt/kestralon-cross)
endif()
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTRALON_CROSS_PREFIX)

set(CMAKE_FIND_ROOT_PATH ${KESTRALON_CROSS_PREFIX}/i686-w64-mingw32 /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libcrypto is static: FindOpenSSL then adds the system libraries it needs.
set(OPENSSL_USE_STATIC_LIBS TRUE)

# Programs built here that run at build or test time (the example builder,
# test discovery, the tests) run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-test)
