# The part of the mingw-w64 toolchains both word sizes share, included by mingw-i686.cmake and
# mingw-x86_64.cmake once they have set VARNELLE_MINGW_TRIPLET (i686-w64-mingw32, x86_64-w64-mingw32).
set(CMAKE_SYSTEM_NAME Windows)

# The plain <triplet>-g++ is the win32 thread model, which has no std::thread.
set(CMAKE_C_COMPILER ${VARNELLE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VARNELLE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VARNELLE_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VARNELLE_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 7 API level (Asio needs it); static runtime so no mingw DLL has to travel with a program.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
# Winsock for Asio, linked into everything so no target has to know.
set(CMAKE_CXX_STANDARD_LIBRARIES "-lws2_32 -lmswsock")

# Boost is header-only for us. /usr/include as a whole must never reach a mingw build (glibc's
# headers clash with mingw's), so a folder of our own holds only a link to Boost's headers.
set(_varnelle_boost_root "${CMAKE_BINARY_DIR}/mingw-boost")
if(NOT EXISTS "${_varnelle_boost_root}/boost")
  file(MAKE_DIRECTORY "${_varnelle_boost_root}")
  file(CREATE_LINK /usr/include/boost "${_varnelle_boost_root}/boost" SYMBOLIC)
endif()
set(Boost_NO_BOOST_CMAKE ON CACHE BOOL "Boost's own config files point at /usr/include")
set(Boost_INCLUDE_DIR "${_varnelle_boost_root}" CACHE PATH "Boost's headers, and nothing else")
