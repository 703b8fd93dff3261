# The sanitizer trees of scripts/test: clang compiles the sanitized programs in about two thirds of
# the time GCC takes (GCC's AddressSanitizer and UndefinedBehaviorSanitizer together more than doubled
# a test source's compilation), and its runtimes come with Debian's libclang-rt-14-dev.
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
