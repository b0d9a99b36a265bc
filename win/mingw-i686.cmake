# Cross toolchain for the 32-bit Windows modules: mingw-w64 (i686) with the
# posix thread model, so that std::mutex and std::thread exist; programs run
# under wine, which CTest uses as the emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(ORV_MINGW_TRIPLE i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${ORV_MINGW_TRIPLE}-gcc-posix ${ORV_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${ORV_MINGW_TRIPLE}-g++-posix ${ORV_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${ORV_MINGW_TRIPLE}-windres)
find_program(ORV_MINGW_DLLTOOL NAMES ${ORV_MINGW_TRIPLE}-dlltool REQUIRED)
find_program(ORV_MINGW_OBJDUMP NAMES ${ORV_MINGW_TRIPLE}-objdump REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${ORV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A missing wine only stops the tests from running, not the build.
find_program(ORV_WINE NAMES wine)
if(ORV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORV_WINE})
endif()
