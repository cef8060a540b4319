# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (x86_64) and runs the results under Wine.
#   cmake -S . -B build/win64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake -DVARNELLE_WITH_GUI=OFF \
#         -DVARNELLE_WIN32_HOST=$PWD/build/win32/bin/varnelle-reader-host.exe
# The readers' components are 32-bit: a 64-bit build uses the 32-bit build's reader host, copied
# beside its programs, and its tests the 32-bit build's test components.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

# The plain x86_64-w64-mingw32-g++ is the win32 thread model, which has no std::thread.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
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

# The 64-bit loader; a prefix made by it (WoW64) also runs the 32-bit reader host.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
