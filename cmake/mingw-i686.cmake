# Cross build for 32-bit Windows with the MinGW-w64 i686 toolchain
# (Debian: g++-mingw-w64-i686). Used by the "windows" preset.
set(HUX_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
