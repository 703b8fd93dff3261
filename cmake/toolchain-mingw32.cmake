# Windows x86 (32-bit), for the driver sources that also ship as a 32-bit driver.
set(QVSKY_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw_common.cmake)
set(CMAKE_C_COMPILER ${QVSKY_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QVSKY_MINGW_TRIPLE}-g++-posix)
