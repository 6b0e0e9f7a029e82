# Test helpers: GoogleTest executables registered test by test, and Google
# Benchmark programs (built, never run by CTest).
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
include(GoogleTest)

# Helpers every GoogleTest program links (tools/testsupport).
add_library(testsupport STATIC ${CMAKE_SOURCE_DIR}/tools/testsupport/testsupport.cpp)
target_include_directories(testsupport PUBLIC ${CMAKE_SOURCE_DIR}/tools/testsupport/include)
target_link_libraries(testsupport PUBLIC Threads::Threads)

# add_gtest(name SOURCES a.cpp ... LIBS lib ... [RESOURCE_LOCK lock] [LABELS l]
#           [TEST_PREFIX p]) -- TEST_PREFIX keeps the CTest names of two programs
#           built from the same test sources apart.
function(add_gtest name)
  cmake_parse_arguments(T "" "RESOURCE_LOCK;TIMEOUT;TEST_PREFIX" "SOURCES;LIBS;LABELS;INCLUDES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} testsupport GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(T_INCLUDES)
    target_include_directories(${name} PRIVATE ${T_INCLUDES})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(SANITIZER_TEST_ENV)
    list(APPEND props ENVIRONMENT "${SANITIZER_TEST_ENV}")
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  set(prefix)
  if(T_TEST_PREFIX)
    set(prefix TEST_PREFIX ${T_TEST_PREFIX})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${prefix}
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                       PROPERTIES ${props})
endfunction()

# add_bench(name SOURCES a.cpp ... LIBS lib ...)
function(add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT benchmark_FOUND)
    message(STATUS "Google Benchmark not found: ${name} not built")
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  if(B_INCLUDES)
    target_include_directories(${name} PRIVATE ${B_INCLUDES})
  endif()
endfunction()

find_package(Threads REQUIRED)
