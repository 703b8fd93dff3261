# Windows x86-64 programs against MinGW-w64 (posix threads), run under Wine. clang compiles them, a
# test source in a third to a half of the time MinGW-w64's GCC takes; the C and C++ libraries stay
# the ones that GCC was built with. So clang is told what that GCC tells its own compilations: where
# its C++ headers are, how it compares type_info, and that thread-local variables are emulated
# (libstdc++'s own are reached from inline code compiled here).
set(QVSKY_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw_common.cmake)
execute_process(COMMAND ${QVSKY_MINGW_TRIPLE}-g++-posix -print-libgcc-file-name
  OUTPUT_VARIABLE mingw_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
get_filename_component(mingw_gcc_dir ${mingw_libgcc} DIRECTORY)
set(mingw_cxx_include ${mingw_gcc_dir}/include/c++)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${QVSKY_MINGW_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${QVSKY_MINGW_TRIPLE})
set(CMAKE_C_FLAGS_INIT "-femulated-tls")
set(CMAKE_CXX_FLAGS_INIT "-femulated-tls -D__GXX_TYPEINFO_EQUALITY_INLINE=0 -D__GXX_MERGED_TYPEINFO_NAMES=0 \
-nostdinc++ -isystem ${mingw_cxx_include} -isystem ${mingw_cxx_include}/${QVSKY_MINGW_TRIPLE} \
-isystem ${mingw_cxx_include}/backward")
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -L${mingw_gcc_dir}")
# GCC's driver adds the threads library of its posix flavour by itself; clang's does not.
set(CMAKE_C_STANDARD_LIBRARIES "-Wl,-Bstatic -lpthread")
set(CMAKE_CXX_STANDARD_LIBRARIES "-Wl,-Bstatic -lpthread")
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
