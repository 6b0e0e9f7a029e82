# Fuzz targets. Each target is a source defining
#   extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
# plus a committed seed corpus folder.
#
# Default build: the target is linked with a replayer main that feeds every
# file of its corpus to the entry point once; CTest runs it as fuzz_replay.<name>.
# -DFUZZ=ON (clang): the target is a libFuzzer program with ASan+UBSan and
# CTest runs it for FUZZ_SECONDS under the label "fuzz".
#
# add_fuzz_target(name SOURCES a.cpp ... CORPUS dir [LIBS lib ...] [INCLUDES dir ...])
option(FUZZ "Build fuzz targets as libFuzzer programs (clang)" OFF)
set(FUZZ_SECONDS 20 CACHE STRING "Seconds each libFuzzer target runs under ctest -L fuzz")

add_library(fuzz_replay_main STATIC ${CMAKE_CURRENT_LIST_DIR}/fuzz_replay_main.c)

function(add_fuzz_target name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT F_CORPUS)
    message(FATAL_ERROR "add_fuzz_target(${name}): CORPUS is required")
  endif()
  get_filename_component(corpus ${F_CORPUS} ABSOLUTE)
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  if(F_INCLUDES)
    target_include_directories(${name} PRIVATE ${F_INCLUDES})
  endif()
  if(FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
    file(MAKE_DIRECTORY ${work})
    add_test(NAME fuzz.${name}
             COMMAND ${name} -max_total_time=${FUZZ_SECONDS} -timeout=10
                     -rss_limit_mb=2048 -print_final_stats=1 ${work} ${corpus})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 600)
  else()
    target_link_libraries(${name} PRIVATE fuzz_replay_main)
    add_test(NAME fuzz_replay.${name} COMMAND ${name} ${corpus})
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS fuzz_replay TIMEOUT 300)
    if(SANITIZER_TEST_ENV)
      set_tests_properties(fuzz_replay.${name} PROPERTIES ENVIRONMENT "${SANITIZER_TEST_ENV}")
    endif()
  endif()
endfunction()
