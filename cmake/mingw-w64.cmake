# Cross build for 64-bit Windows with Debian's mingw-w64 (GCC, posix threads).
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The programs link libgcc, libstdc++ and winpthread statically, so they need
# only the DLLs of Windows itself. Built programs run under Wine (wine64)
# when ctest or a custom command starts them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QV_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QV_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QV_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QV_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QV_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -O2 as the Linux build has: GCC 12 gives false bounds warnings inside the
# standard library at -O3, which -Werror turns into errors.
# (CMake's Windows-GNU rules append -O3 to the _INIT flags: set the cache.)
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of the Release build")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of the Release build")

# No runtime DLLs of the compiler next to the programs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${CMAKE_SHARED_LINKER_FLAGS_INIT}")

# zlib from libz-mingw-w64-dev, the static archive.
set(ZLIB_USE_STATIC_LIBS ON)

# Programs built here run under Wine (ctest, gtest_discover_tests).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)

# The linker is GNU ld: Debian's mingw-w64 GCC is configured with
# --with-ld=/usr/bin/x86_64-w64-mingw32-ld, so its collect2 ignores
# -fuse-ld=lld (and -B) and links with that ld whatever is asked.
