# Cross-compiles for 32-bit Windows with Debian's mingw-w64 (i686) and runs the results under Wine.
#   cmake -S . -B build/win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DVARNELLE_WITH_GUI=OFF
set(CMAKE_SYSTEM_PROCESSOR x86)
set(VARNELLE_MINGW_TRIPLET i686-w64-mingw32)
include("${CMAKE_CURRENT_LIST_DIR}/mingw-toolchain.cmake")

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
