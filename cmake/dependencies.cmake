# Third-party code, all from Debian's packages.

# GoogleTest: the installed libraries natively; built from Debian's sources for the MinGW build
# (which defines the same GTest:: targets).
if(CMAKE_CROSSCOMPILING)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
else()
  find_package(GTest REQUIRED)
endif()

# nlohmann-json is header-only. The cross build cannot put /usr/include on its search path (glibc's
# headers live there), so it sees the package's folder through a link of its own.
set(qvsky_json_include ${CMAKE_BINARY_DIR}/third_party/include)
file(MAKE_DIRECTORY ${qvsky_json_include})
if(NOT EXISTS ${qvsky_json_include}/nlohmann)
  file(CREATE_LINK /usr/include/nlohmann ${qvsky_json_include}/nlohmann SYMBOLIC)
endif()
add_library(qvsky_json INTERFACE)
target_include_directories(qvsky_json SYSTEM INTERFACE ${qvsky_json_include})

if(NOT WIN32)
  find_package(OpenSSL REQUIRED)
  find_package(CURL REQUIRED)
  find_package(Threads REQUIRED)
endif()
if(QVSKY_BENCH)
  if(CMAKE_CROSSCOMPILING)
    set(QVSKY_BENCH OFF)
  else()
    find_package(benchmark REQUIRED)
  endif()
endif()
