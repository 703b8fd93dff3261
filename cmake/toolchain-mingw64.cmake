# Windows x86-64 programs, cross-built with MinGW-w64 (posix threads) and run under Wine.
set(QVSKY_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw_common.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
