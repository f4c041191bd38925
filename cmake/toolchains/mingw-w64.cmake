# Cross-compiles the Windows target with Debian's mingw-w64 (POSIX thread model, for std::thread).
# Use: cmake -S . -B build-windows --toolchain cmake/toolchains/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QWISP_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QWISP_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QWISP_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QWISP_MINGW_TRIPLE}-windres)

# Only the cross tool chain's own folders are searched for libraries and headers; the build
# machine's /usr/include never reaches the cross compiler as a whole.
set(CMAKE_FIND_ROOT_PATH /usr/${QWISP_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Self-contained executables: no libstdc++, libgcc or winpthread DLL to ship or find under wine.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test executables run under wine in a prefix of their own (see the script).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../../scripts/wine-run.sh)
