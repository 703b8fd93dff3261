# Build conventions shared by every folder.

set(QVSKY_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)

if(QVSKY_SANITIZE)
  add_compile_options(-fsanitize=${QVSKY_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QVSKY_SANITIZE})
  # Line tables are all that a sanitizer's report needs for its stack traces (file, line, inlined
  # frames); full debug information made the objects half again as large and their compilation slower.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-gline-tables-only)
  else()
    add_compile_options(-g1)
  endif()
  # lld links the large sanitized programs in a fraction of the time the default linker takes.
  add_link_options(-fuse-ld=lld)
endif()

if(QVSKY_FUZZ)
  # Every library carries coverage for libFuzzer, not only the fuzz entry points.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(WIN32)
  # Wide-character Windows API everywhere; nothing may pick the ANSI forms by accident.
  add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
  # The Windows programs run under Wine, whose crash reports name functions from the symbol table;
  # debug information, which nothing here reads, made up half of every static program and its link.
  add_compile_options(-g0)
  add_link_options(-fuse-ld=lld)
endif()

# The lock held by every test that runs a program as the service "QVSkyAPI". Under Wine it is the lock
# of every test that starts a service: Wine's service manager can hand a starting service's control
# channel to another process whose dispatcher connects at the same moment.
if(WIN32)
  set(QVSKY_SERVICE_TEST_LOCK wine_service_manager)
else()
  set(QVSKY_SERVICE_TEST_LOCK QVSkyAPI_service)
endif()

# Precompiled headers: the standard library headers nearly every source includes, and for tests
# GoogleTest and GoogleMock, compiled once per tree and reused by every target (a test source spent
# a third of its compilation parsing them). The driver keeps its own freestanding compilation.
set(QVSKY_PRODUCT_HEADERS <algorithm> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory>
  <mutex> <optional> <string> <string_view> <thread> <vector>)
# Natively every object is compiled with -fPIC, as Qt asks of its users, so that one precompiled
# header serves the Qt part too: a header precompiled for another code model is refused.
if(NOT WIN32)
  add_compile_options(-fPIC)
endif()
file(WRITE ${CMAKE_BINARY_DIR}/qvsky_pch_source.cpp "// The compilation that makes a precompiled header.\n")
add_library(qvsky_product_pch OBJECT ${CMAKE_BINARY_DIR}/qvsky_pch_source.cpp)
target_compile_options(qvsky_product_pch PRIVATE ${QVSKY_WARNINGS})
target_precompile_headers(qvsky_product_pch PRIVATE ${QVSKY_PRODUCT_HEADERS})
add_library(qvsky_test_pch OBJECT ${CMAKE_BINARY_DIR}/qvsky_pch_source.cpp)
target_compile_options(qvsky_test_pch PRIVATE ${QVSKY_WARNINGS})
target_link_libraries(qvsky_test_pch PRIVATE GTest::gmock GTest::gtest)
target_precompile_headers(qvsky_test_pch PRIVATE ${QVSKY_PRODUCT_HEADERS} <gmock/gmock.h> <gtest/gtest.h>)

# The entry of every test program: GoogleTest's own under Wine; on Linux one that also gives every
# test the environment its program started with (platform/testing/test_main_linux.cpp), since only
# the Linux tests point the stand-ins' folders elsewhere through it.
if(WIN32)
  add_library(qvsky_test_main INTERFACE)
  target_link_libraries(qvsky_test_main INTERFACE GTest::gtest_main)
else()
  add_library(qvsky_test_main STATIC ${PROJECT_SOURCE_DIR}/platform/testing/test_main_linux.cpp)
  target_compile_options(qvsky_test_main PRIVATE ${QVSKY_WARNINGS})
  target_link_libraries(qvsky_test_main PUBLIC GTest::gmock GTest::gtest)
  target_precompile_headers(qvsky_test_main REUSE_FROM qvsky_test_pch)
endif()

# qvsky_library(NAME SOURCES ... [LIBS ...]): a static library with the project's warnings.
function(qvsky_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QVSKY_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_LIBS})
  target_precompile_headers(${name} REUSE_FROM qvsky_product_pch)
endfunction()

# Where every test program run writes its results (test-results/ENTRY.xml); scripts/test counts the
# cases from them.
set(QVSKY_TEST_RESULTS ${CMAKE_BINARY_DIR}/test-results)

# qvsky_test(NAME SOURCES ... [LIBS ...] [LABELS label] [CHILD_ENTRIES filter] [PROPERTIES name value ...]):
# a GoogleTest program, natively or through the cross build's emulator (Wine). ctest runs the program
# whole: a test program's start costs as much as most of its cases, so one process per case spent most
# of the run starting processes. CHILD_ENTRIES (a GoogleTest filter) names the suites that only a case
# of the program itself starts, in a child process: no test of their own, they are left out.
function(qvsky_test name)
  cmake_parse_arguments(A "" "LABELS;CHILD_ENTRIES" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${QVSKY_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock qvsky_test_main)
  target_precompile_headers(${name} REUSE_FROM qvsky_test_pch)
  # The ThreadSanitizer tree builds only these (target tsan_tests, made in the top CMakeLists.txt).
  if("tsan" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY QVSKY_TSAN_TESTS ${name})
  endif()
  set(filter "")
  if(A_CHILD_ENTRIES)
    set(filter "--gtest_filter=-${A_CHILD_ENTRIES}")
  endif()
  # Relative to the folder ctest runs the program in: a Windows program under Wine takes a Unix path
  # for one on its current drive.
  file(RELATIVE_PATH results ${CMAKE_CURRENT_BINARY_DIR} ${QVSKY_TEST_RESULTS})
  add_test(NAME ${name} COMMAND ${name} --gtest_output=xml:${results}/${name}.xml ${filter})
  # The label gtest tells scripts/test to count this entry's cases rather than the entry. Every value
  # in PROPERTIES must be a single item; a property of several values is appended after.
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS "gtest;${A_LABELS}" ${A_PROPERTIES})
endfunction()

# qvsky_fuzz(NAME SOURCES ... [LIBS ...] [CORPUS dir]): a libFuzzer target. With QVSKY_FUZZ off it is
# built with a plain driver and run over its seed corpus as an ordinary test, so it cannot rot.
function(qvsky_fuzz name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(WIN32)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  if(QVSKY_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    if(NOT TARGET qvsky_fuzz_replay_main)
      add_library(qvsky_fuzz_replay_main OBJECT ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
    endif()
    target_link_libraries(${name} PRIVATE qvsky_fuzz_replay_main)
    add_test(NAME ${name}.corpus COMMAND ${name} ${A_CORPUS})
    set_tests_properties(${name}.corpus PROPERTIES LABELS "fuzz")
  endif()
endfunction()

# qvsky_bench(NAME SOURCES ... [LIBS ...]): a Google Benchmark program, also run once on a tiny
# setting as a test so that it keeps building and working.
function(qvsky_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark_main)
  add_test(NAME ${name}.once COMMAND ${name} --benchmark_min_time=0.001)
  set_tests_properties(${name}.once PROPERTIES LABELS "bench" ENVIRONMENT "QVSKY_BENCH_TINY=1")
endfunction()

# qvsky_signed_program(NAME PROGRAM SIGNER FIXTURES fixture...): "this program, signed by that signer"
# as a test fixture. The test NAME.sign writes the built target PROGRAM, signed by the test signer
# SIGNER (codesign-SIGNER of the test signing PKI, made at test time), beside the tests as NAME plus
# the executable suffix: with QVSkySignFile on Linux, with osslsigncode for Windows. It is a setup
# test of each fixture given (a test can require only one fixture through qvsky_test's properties,
# so a test that also needs the test cloud names test_cloud here).
function(qvsky_signed_program name program signer)
  cmake_parse_arguments(A "" "" "FIXTURES" ${ARGN})
  if(WIN32)
    set(tool osslsigncode)
  else()
    set(tool $<TARGET_FILE:QVSkySignFile>)
  endif()
  add_test(NAME ${name}.sign
    COMMAND bash ${PROJECT_SOURCE_DIR}/tools/sign_file/sign_test_program ${tool} $<TARGET_FILE:${program}> ${signer}
      ${CMAKE_CURRENT_BINARY_DIR}/${name}${CMAKE_EXECUTABLE_SUFFIX})
  set_tests_properties(${name}.sign PROPERTIES FIXTURES_SETUP "${A_FIXTURES}")
endfunction()

# qvsky_version_stamp(TARGET VERSION): stamps the program TARGET with the file version VERSION
# (a.b.c.d): a VERSIONINFO resource on Windows, the version note that stands in for it on Linux.
function(qvsky_version_stamp target version)
  string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$" matched "${version}")
  if(NOT matched)
    message(FATAL_ERROR "qvsky_version_stamp: ${version} is not a four-part version")
  endif()
  set(QVSKY_VERSION_TEXT ${version})
  foreach(i 1 2 3 4)
    set(QVSKY_VERSION_PART${i} ${CMAKE_MATCH_${i}})
  endforeach()
  if(WIN32)
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/version_resource.rc.in ${stamp} @ONLY)
  else()
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}_version_note.cpp)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/version_note.cpp.in ${stamp} @ONLY)
  endif()
  target_sources(${target} PRIVATE ${stamp})
endfunction()

# qvsky_program_version(NAME VERSION): the library of the service program's version text
# (ProgramVersion) for VERSION; a test program of another version links one of its own.
function(qvsky_program_version name version)
  qvsky_library(${name} SOURCES ${PROJECT_SOURCE_DIR}/service/common/program_version.cpp)
  target_compile_definitions(${name} PRIVATE QVSKY_PROGRAM_VERSION="${version}")
endfunction()
