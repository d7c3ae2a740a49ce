# Cross build for 64-bit Windows with the MinGW-w64 x86_64 toolchain
# (Debian: g++-mingw-w64-x86-64). Used by the "windows64" preset.
set(HUX_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
