# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (x86_64) and runs the results under Wine.
#   cmake -S . -B build/win64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake -DVARNELLE_WITH_GUI=OFF \
#         -DVARNELLE_WIN32_HOST=$PWD/build/win32/bin/varnelle-reader-host.exe
# The readers' components are 32-bit: a 64-bit build uses the 32-bit build's reader host, copied
# beside its programs, and its tests the 32-bit build's test components.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(VARNELLE_MINGW_TRIPLET x86_64-w64-mingw32)
include("${CMAKE_CURRENT_LIST_DIR}/mingw-toolchain.cmake")

# The 64-bit loader; a prefix made by it (WoW64) also runs the 32-bit reader host.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
