# Test helpers: GoogleTest executables registered test by test, Google
# Benchmark programs (built, never run by CTest) and other test programs.
# All of them are built in their component's build folder, so that bin/ and
# lib/ of the build hold only what ships.
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
include(GoogleTest)

# Helpers every GoogleTest program links (tools/testsupport).
add_library(testsupport STATIC ${CMAKE_SOURCE_DIR}/tools/testsupport/testsupport.cpp)
target_include_directories(testsupport PUBLIC ${CMAKE_SOURCE_DIR}/tools/testsupport/include)
target_link_libraries(testsupport PUBLIC Threads::Threads)
target_compile_definitions(testsupport PRIVATE TESTSUPPORT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
# Linked into a test program (LIBS testsupport_own_ipc), moves it into an IPC
# namespace of its own before main: the fixed System V keys of the code under
# test are then the program's alone, whatever else runs on the machine.
add_library(testsupport_own_ipc OBJECT ${CMAKE_SOURCE_DIR}/tools/testsupport/own_ipc.cpp)
target_link_libraries(testsupport_own_ipc PUBLIC testsupport)
# The same for fixed paths under /tmp: a mount namespace of the program's own
# with a fresh tmpfs on /tmp (LIBS testsupport_own_tmp).
add_library(testsupport_own_tmp OBJECT ${CMAKE_SOURCE_DIR}/tools/testsupport/own_tmp.cpp)
target_link_libraries(testsupport_own_tmp PUBLIC testsupport)
# And for fixed ports: a network namespace of the program's own with only the
# loopback, up (LIBS testsupport_own_net).
add_library(testsupport_own_net OBJECT ${CMAKE_SOURCE_DIR}/tools/testsupport/own_net.cpp)
target_link_libraries(testsupport_own_net PUBLIC testsupport)

# GStreamer plugins of the tests. The test programs, and the programs they
# start, load plugins only from a folder of links to these in the build folder,
# with a registry of their own: whatever else the machine has installed (an
# RTSP extension rtspsrc would load, a typefinder, a plugin whose unlocks the
# thread build's list does not know) never runs under a test. A test that
# needs another plugin names it here.
set(TEST_GST_PLUGINS
    # gstreamer, -base: core elements, app sources and sinks, typefinding,
    # decodebin, conversions, test sources
    coreelements app typefindfunctions playback pbtypes videoconvertscale audioconvert
    audioresample videotestsrc audiotestsrc
    # -good: RTP, RTSP, UDP, the audio and file elements of the test peers
    rtp rtpmanager rtsp udp mulaw wavenc wavparse multifile isomp4
    # -bad and -libav: the H.264/H.265 parsers, the coders of the test peers,
    # the ONVIF elements of the back channel
    videoparsersbad openh264 rtponvif libav)
find_package(PkgConfig REQUIRED)
pkg_get_variable(_gst_installed_plugins gstreamer-1.0 pluginsdir)
set(TEST_GST_PLUGIN_DIR ${CMAKE_BINARY_DIR}/test-gstreamer/plugins)
file(MAKE_DIRECTORY ${TEST_GST_PLUGIN_DIR})
file(GLOB _linked_plugins ${TEST_GST_PLUGIN_DIR}/*)
foreach(_link IN LISTS _linked_plugins)
  get_filename_component(_link_name ${_link} NAME)
  if(NOT _link_name MATCHES "^libgst(.*)\\.so$" OR NOT CMAKE_MATCH_1 IN_LIST TEST_GST_PLUGINS)
    file(REMOVE ${_link})
  endif()
endforeach()
foreach(_plugin IN LISTS TEST_GST_PLUGINS)
  # A plugin that is not installed stays a dangling link: GStreamer skips it
  # and the test that needs it fails on the missing element.
  file(CREATE_LINK ${_gst_installed_plugins}/libgst${_plugin}.so
       ${TEST_GST_PLUGIN_DIR}/libgst${_plugin}.so SYMBOLIC)
endforeach()
set(TEST_GST_REGISTRY ${CMAKE_BINARY_DIR}/test-gstreamer/registry.bin)
# The same settings as environment entries, for tests registered with a
# property list (Python tests, the suppression tests).
set(TEST_GST_ENV "GST_PLUGIN_SYSTEM_PATH_1_0=${TEST_GST_PLUGIN_DIR}" "GST_PLUGIN_PATH_1_0="
    "GST_REGISTRY_1_0=${TEST_GST_REGISTRY}")
# Linked into every test program (add_gtest, add_test_program): sets them
# before main, so a program run by hand loads the same plugins as under CTest
# (test discovery passes one environment entry only).
add_library(testsupport_gst_plugins OBJECT ${CMAKE_SOURCE_DIR}/tools/testsupport/gst_plugins.cpp)
target_compile_definitions(testsupport_gst_plugins PRIVATE
  TEST_GST_PLUGIN_DIR="${TEST_GST_PLUGIN_DIR}" TEST_GST_REGISTRY="${TEST_GST_REGISTRY}")

# The ThreadSanitizer list compiled into a test program (LIBS tsan_suppressions),
# for programs that must also pass when run by hand outside the test
# environment; its hook must be visible to the runtime.
add_library(tsan_suppressions OBJECT ${TSAN_SUPPRESSIONS_SOURCE})
target_link_options(tsan_suppressions INTERFACE -Wl,--export-dynamic-symbol=__tsan_default_suppressions)

# Programs of the tests are not built in the fuzz build (-DFUZZ=ON, see
# Fuzz.cmake): their targets exist but stay out of "all".
set(_fuzz_build_skips "")
if(FUZZ)
  set(_fuzz_build_skips EXCLUDE_FROM_ALL)
endif()

# Puts an executable built for the tests in the build folder of the directory
# that calls this, instead of bin/.
function(keep_in_build_folder target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# add_test_program(name SOURCES a.cpp ... [LIBS lib ...] [INCLUDES dir ...]):
# a program the tests run or a developer runs by hand (test peers, soak runs),
# linked with testsupport and kept out of bin/.
function(add_test_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_executable(${name} ${_fuzz_build_skips} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS} testsupport testsupport_gst_plugins Threads::Threads)
  if(P_INCLUDES)
    target_include_directories(${name} PRIVATE ${P_INCLUDES})
  endif()
  keep_in_build_folder(${name})
endfunction()

# add_gtest(name SOURCES a.cpp ... LIBS lib ... [RESOURCE_LOCK lock] [LABELS l]
#           [TEST_PREFIX p] [TEST_FILTER f]) -- TEST_PREFIX keeps the CTest names of
#           two programs built from the same test sources apart; TEST_FILTER (a
#           --gtest_filter text) limits the cases registered.
function(add_gtest name)
  cmake_parse_arguments(T "" "RESOURCE_LOCK;TIMEOUT;TEST_PREFIX;TEST_FILTER" "SOURCES;LIBS;LABELS;INCLUDES" ${ARGN})
  # The fuzz build (-DFUZZ=ON) keeps the target for the callers' own
  # settings but neither builds nor registers it.
  add_executable(${name} ${_fuzz_build_skips} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} testsupport testsupport_gst_plugins GTest::gtest GTest::gmock
                        GTest::gtest_main Threads::Threads)
  keep_in_build_folder(${name})
  if(T_INCLUDES)
    target_include_directories(${name} PRIVATE ${T_INCLUDES})
  endif()
  if(FUZZ)
    return()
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
  if(T_TEST_FILTER)
    list(APPEND prefix TEST_FILTER ${T_TEST_FILTER})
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
  add_executable(${name} ${_fuzz_build_skips} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} testsupport benchmark::benchmark Threads::Threads)
  keep_in_build_folder(${name})
  if(B_INCLUDES)
    target_include_directories(${name} PRIVATE ${B_INCLUDES})
  endif()
endfunction()

find_package(Threads REQUIRED)

# Run once the whole tree has been read: every executable defined in a
# tests/, bench/ or fuzz/ folder that has no output folder of its own yet
# (fuzz targets, hand-registered test programs) moves out of bin/ as well.
function(keep_test_programs_out_of_bin dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(binary_dir DIRECTORY ${dir} PROPERTY BINARY_DIR)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(out ${target} RUNTIME_OUTPUT_DIRECTORY)
    if(type STREQUAL "EXECUTABLE" AND "/${rel}" MATCHES "/(tests|bench|fuzz)(/|$)"
       AND (NOT out OR out STREQUAL "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"))
      set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${binary_dir})
    endif()
  endforeach()
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    keep_test_programs_out_of_bin(${child})
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL keep_test_programs_out_of_bin ${CMAKE_SOURCE_DIR})
