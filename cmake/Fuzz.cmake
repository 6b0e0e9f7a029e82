# Fuzz targets. Each target is a source defining
#   extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
# plus a committed seed corpus folder.
#
# Default build: the target is linked with a replayer main that feeds every
# file of its corpus to the entry point once; CTest runs it as fuzz_replay.<name>.
# -DFUZZ=ON (clang, a build folder of its own such as build-fuzz): the whole
# tree is compiled with -fsanitize=fuzzer-no-link and ASan+UBSan, each target
# is a libFuzzer program, and CTest runs it for FUZZ_SECONDS under the label
# "fuzz" (cmake/fuzz_run.sh); tests and benchmarks are not built there.
#
# add_fuzz_target(name SOURCES a.cpp ... CORPUS dir [LIBS lib ...] [INCLUDES dir ...]
#                 [DEFINES def ...] [ARGS libfuzzer-flag ...] [ENV VAR=value ...])
# ARGS go to the libFuzzer run only (for example -max_len=4096 or -dict=file);
# ENV is the environment of both the replay and the libFuzzer run.
option(FUZZ "Build fuzz targets as libFuzzer programs (clang)" OFF)
set(FUZZ_SECONDS 20 CACHE STRING "Seconds each libFuzzer target runs under ctest -L fuzz")

if(FUZZ)
  if(NOT CMAKE_C_COMPILER_ID MATCHES "Clang" OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "FUZZ=ON needs clang: configure a fresh folder with CC=clang CXX=clang++")
  endif()
  if(SANITIZE)
    message(FATAL_ERROR "FUZZ=ON brings its own sanitizers; leave SANITIZE empty")
  endif()
  # Every library the targets link is instrumented for coverage and checked.
  set(_fuzz_flags -fsanitize=address,undefined -fno-sanitize-recover=all
                  -fno-omit-frame-pointer)
  add_compile_options(-fsanitize=fuzzer-no-link ${_fuzz_flags})
  add_link_options(${_fuzz_flags})
  # Targets listed for tools/fuzz.sh, one file per target.
  set(FUZZ_LIST_DIR ${CMAKE_BINARY_DIR}/fuzz-targets)
  file(REMOVE_RECURSE ${FUZZ_LIST_DIR})
  file(MAKE_DIRECTORY ${FUZZ_LIST_DIR})
endif()

add_library(fuzz_replay_main STATIC ${CMAKE_CURRENT_LIST_DIR}/fuzz_replay_main.c)
set(FUZZ_RUNNER ${CMAKE_CURRENT_LIST_DIR}/fuzz_run.sh)

function(add_fuzz_target name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS;INCLUDES;DEFINES;ARGS;ENV" ${ARGN})
  if(NOT F_CORPUS)
    message(FATAL_ERROR "add_fuzz_target(${name}): CORPUS is required")
  endif()
  get_filename_component(corpus ${F_CORPUS} ABSOLUTE)
  add_executable(${name} ${F_SOURCES})
  keep_in_build_folder(${name})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  if(F_INCLUDES)
    target_include_directories(${name} PRIVATE ${F_INCLUDES})
  endif()
  if(F_DEFINES)
    target_compile_definitions(${name} PRIVATE ${F_DEFINES})
  endif()
  if(FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
    file(MAKE_DIRECTORY ${work})
    # name, program, new-input folder, seed corpus, extra flags, environment
    # (separated by "|"; the last two space-separated inside).
    string(REPLACE ";" " " extra "${F_ARGS}")
    string(REPLACE ";" " " env "${F_ENV}")
    file(GENERATE OUTPUT ${FUZZ_LIST_DIR}/${name}
         CONTENT "${name}|$<TARGET_FILE:${name}>|${work}|${corpus}|${extra}|${env}\n")
    add_test(NAME fuzz.${name}
             COMMAND ${FUZZ_RUNNER} ${FUZZ_SECONDS} $<TARGET_FILE:${name}> ${work} ${corpus}
                     ${F_ARGS})
    math(EXPR limit "${FUZZ_SECONDS} * 3 + 120")
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT ${limit})
    if(F_ENV)
      set_tests_properties(fuzz.${name} PROPERTIES ENVIRONMENT "${F_ENV}")
    endif()
  else()
    target_link_libraries(${name} PRIVATE fuzz_replay_main)
    add_test(NAME fuzz_replay.${name} COMMAND ${name} ${corpus})
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS fuzz_replay TIMEOUT 300)
    set(env ${SANITIZER_TEST_ENV} ${F_ENV})
    if(env)
      set_tests_properties(fuzz_replay.${name} PROPERTIES ENVIRONMENT "${env}")
    endif()
  endif()
endfunction()
