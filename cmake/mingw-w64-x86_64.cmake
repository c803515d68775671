# Cross build for 64-bit Windows with Debian's MinGW-w64 (the posix-threads variant, whose
# C++ runtime has std::thread and std::mutex). Programs built here run under Wine, which
# CMake uses as the emulator for tests and test discovery.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUORV_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUORV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUORV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUORV_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QUORV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtime (libgcc, libstdc++, winpthreads): nothing but our own DLL ships beside the
# programs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

find_program(QUORV_WINE NAMES wine wine64)
if(QUORV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORV_WINE})
endif()
