# Cross-compiling for Windows x64 with Debian's mingw-w64 (the posix-threads
# variant, so std::thread and std::mutex work). Used by scripts/build-windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CVSB_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CVSB_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CVSB_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${CVSB_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${CVSB_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${CVSB_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Only the cross environment's own headers and libraries, never the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${CVSB_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
