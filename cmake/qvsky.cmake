# Build conventions shared by every folder.

set(QVSKY_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)

if(QVSKY_SANITIZE)
  add_compile_options(-fsanitize=${QVSKY_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QVSKY_SANITIZE})
endif()

if(QVSKY_FUZZ)
  # Every library carries coverage for libFuzzer, not only the fuzz entry points.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(WIN32)
  # Wide-character Windows API everywhere; nothing may pick the ANSI forms by accident.
  add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
endif()

# The lock held by every test that runs a program as the service "QVSkyAPI". Under Wine it is the lock
# of every test that starts a service: Wine's service manager can hand a starting service's control
# channel to another process whose dispatcher connects at the same moment.
if(WIN32)
  set(QVSKY_SERVICE_TEST_LOCK wine_service_manager)
else()
  set(QVSKY_SERVICE_TEST_LOCK QVSkyAPI_service)
endif()

# qvsky_library(NAME SOURCES ... [LIBS ...]): a static library with the project's warnings.
function(qvsky_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QVSKY_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_LIBS})
endfunction()

# qvsky_test(NAME SOURCES ... [LIBS ...] [LABELS label] [PROPERTIES name value ...]): a GoogleTest
# program whose cases ctest runs one by one, natively or through the cross build's emulator (Wine).
function(qvsky_test name)
  cmake_parse_arguments(A "" "LABELS" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${QVSKY_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main)
  # The ThreadSanitizer tree builds only these (target tsan_tests, made in the top CMakeLists.txt).
  if("tsan" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY QVSKY_TSAN_TESTS ${name})
  endif()
  # The generated properties are one flat list: every value here must be a single item.
  set(properties TIMEOUT 120)
  if(A_LABELS)
    list(APPEND properties LABELS ${A_LABELS})
  endif()
  list(APPEND properties ${A_PROPERTIES})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES ${properties})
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
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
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
