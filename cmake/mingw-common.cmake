# What both MinGW-w64 cross builds share. The toolchain file that includes
# this sets HUX_MINGW_PREFIX (the target triplet) and CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${HUX_MINGW_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${HUX_MINGW_PREFIX}-g++)
set(CMAKE_RC_COMPILER ${HUX_MINGW_PREFIX}-windres)
find_program(CMAKE_DLLTOOL ${HUX_MINGW_PREFIX}-dlltool REQUIRED)
find_program(HUX_MINGW_OBJDUMP ${HUX_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${HUX_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every module carries its C and C++ runtime support and libgcc inside, so
# that it depends on system DLLs only.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# GCC 12 reports a false -Wrestrict inside libstdc++'s string concatenation
# ("text" + std::string&&) when inlining (GCC bug 105329, fixed in later
# releases); both MinGW-w64 toolchains of Debian 12 trip over it.
set(CMAKE_CXX_FLAGS_INIT "-Wno-restrict")
