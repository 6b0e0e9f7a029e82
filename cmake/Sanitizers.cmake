# -DSANITIZE=address|undefined|thread builds the whole tree with that sanitizer
# ("address" also turns on undefined-behaviour checks).
set(SANITIZE "" CACHE STRING "Sanitizer: address, undefined or thread")
if(SANITIZE STREQUAL "address")
  set(_san_flags -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(SANITIZE STREQUAL "undefined")
  set(_san_flags -fsanitize=undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(SANITIZE STREQUAL "thread")
  set(_san_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT SANITIZE STREQUAL "")
  message(FATAL_ERROR "SANITIZE must be address, undefined or thread")
endif()
if(_san_flags)
  add_compile_options(${_san_flags})
  add_link_options(${_san_flags})
  # Python extension tests need the runtime preloaded into the interpreter.
  if(SANITIZE STREQUAL "thread")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libtsan.so
                    OUTPUT_VARIABLE SANITIZER_PRELOAD OUTPUT_STRIP_TRAILING_WHITESPACE)
  else()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                    OUTPUT_VARIABLE SANITIZER_PRELOAD OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
endif()

# Test environment of a sanitizer build: the reports that come from inside
# outside libraries are suppressed by one file per sanitizer. One variable
# each, so that it passes through test discovery as one property value.
set(SANITIZER_SUPPRESSIONS ${CMAKE_SOURCE_DIR}/tools/sanitizers)
set(SANITIZER_TEST_ENV "")
if(SANITIZE STREQUAL "thread")
  set(SANITIZER_TEST_ENV "TSAN_OPTIONS=suppressions=${SANITIZER_SUPPRESSIONS}/tsan.supp")
elseif(SANITIZE STREQUAL "address")
  set(SANITIZER_TEST_ENV "LSAN_OPTIONS=suppressions=${SANITIZER_SUPPRESSIONS}/lsan.supp")
elseif(SANITIZE STREQUAL "undefined")
  set(SANITIZER_TEST_ENV "UBSAN_OPTIONS=print_stacktrace=1:suppressions=${SANITIZER_SUPPRESSIONS}/ubsan.supp")
endif()

# The ThreadSanitizer list again as C source (__tsan_default_suppressions),
# for the test programs that must pass when run by hand, outside the test
# environment: the same lines as the file, read at configure time.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${SANITIZER_SUPPRESSIONS}/tsan.supp)
file(STRINGS ${SANITIZER_SUPPRESSIONS}/tsan.supp _tsan_lines REGEX "^[a-z_]+:")
set(_tsan_text "")
foreach(_line IN LISTS _tsan_lines)
  string(REPLACE "\\" "\\\\" _line "${_line}")
  string(REPLACE "\"" "\\\"" _line "${_line}")
  string(APPEND _tsan_text "           \"${_line}\\n\"\n")
endforeach()
set(TSAN_SUPPRESSIONS_SOURCE ${CMAKE_BINARY_DIR}/sanitizers/tsan_suppressions.c)
file(CONFIGURE OUTPUT ${TSAN_SUPPRESSIONS_SOURCE} @ONLY CONTENT
"/* The lines of tools/sanitizers/tsan.supp, written by the build. */
const char *__tsan_default_suppressions(void);
const char *__tsan_default_suppressions(void)
{
    return \"\"
@_tsan_text@           ;
}
")
