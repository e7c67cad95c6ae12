# Cross-build for 32-bit Windows with Debian's mingw-w64 (i686, win32 threads).
# Used by the `windows` preset; the result is build/windows/QORT7.QOR.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(T7_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${T7_MINGW_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${T7_MINGW_TRIPLE}-g++)
set(CMAKE_RC_COMPILER ${T7_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${T7_MINGW_TRIPLE}-dlltool)
set(CMAKE_OBJDUMP ${T7_MINGW_TRIPLE}-objdump)

# Headers and libraries come from the mingw sysroot only, programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${T7_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -O2: GCC 12's -O3 reports false overflows inside the standard library's string and vector code.
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of the Release build")
