# Installs the build into a fresh prefix and checks that the prefix holds
# exactly what ships: every program of bin/, every shared library of lib/,
# every Python module of python/ and every header of the folders given to
# install_headers(), at their GNUInstallDirs places, and nothing else.
#
# What counts in each build folder; whatever else using the build leaves
# there is neither expected nor allowed in the install:
#   folder    deliverable                          left by use, not counted
#   bin/      file with an execute bit             a program's outputs and logs,
#                                                  core dumps (none executable)
#   lib/      *.so                                 logs, anything else
#   python/   *.py module, *.so extension module   __pycache__/*.pyc of an import,
#                                                  .pytest_cache/ of a pytest run
#   headers   *.h, *.hpp of the source folders     -
#
# cmake -DBUILD_DIR=... -DBINDIR=... -DLIBDIR=... -DPYDIR=...
#       "-DHEADER_DIRS=src=dest|..." [-DPREFIX=...] -P InstallCheck.cmake
# Without PREFIX the install goes to a new folder under $TMPDIR (or /tmp).
cmake_minimum_required(VERSION 3.25)
if(NOT PREFIX)
  set(tmp "$ENV{TMPDIR}")
  if(NOT tmp)
    set(tmp /tmp)
  endif()
  string(RANDOM LENGTH 10 tag)
  set(PREFIX ${tmp}/install_check_${tag})
endif()
string(REPLACE "|" ";" HEADER_DIRS "${HEADER_DIRS}")
foreach(var BUILD_DIR PREFIX BINDIR LIBDIR PYDIR)
  if(NOT ${var})
    message(FATAL_ERROR "InstallCheck: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  file(REMOVE_RECURSE ${PREFIX})
  message(FATAL_ERROR "install failed (${rc}):\n${out}\n${err}")
endif()

set(expected)
macro(expect_tree src pattern dest)
  if(IS_DIRECTORY ${src})
    file(GLOB_RECURSE found RELATIVE ${src} LIST_DIRECTORIES false ${src}/${pattern})
    foreach(f IN LISTS found)
      list(APPEND expected ${dest}/${f})
    endforeach()
  endif()
endmacro()
# Regular files below src with an execute bit (CMake's script mode cannot
# read a file's mode itself).
macro(expect_programs src dest)
  if(IS_DIRECTORY ${src})
    execute_process(COMMAND find . -type f -perm /111 -printf "%P\\n" WORKING_DIRECTORY ${src}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE found ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      file(REMOVE_RECURSE ${PREFIX})
      message(FATAL_ERROR "cannot list the programs of ${src} (${rc}): ${err}")
    endif()
    string(REPLACE ";" "\\;" found "${found}")
    string(REPLACE "\n" ";" found "${found}")
    foreach(f IN LISTS found)
      if(f)
        list(APPEND expected ${dest}/${f})
      endif()
    endforeach()
  endif()
endmacro()
expect_programs(${BUILD_DIR}/bin ${BINDIR})
expect_tree(${BUILD_DIR}/lib "*.so" ${LIBDIR})
expect_tree(${BUILD_DIR}/python "*.py" ${PYDIR})
expect_tree(${BUILD_DIR}/python "*.so" ${PYDIR})
foreach(pair IN LISTS HEADER_DIRS)
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 src)
  list(GET pair 1 dest)
  expect_tree(${src} "*.h" ${dest})
  expect_tree(${src} "*.hpp" ${dest})
endforeach()
list(REMOVE_DUPLICATES expected)
list(SORT expected)

file(GLOB_RECURSE installed RELATIVE ${PREFIX} LIST_DIRECTORIES false ${PREFIX}/*)
list(SORT installed)

set(problems)
foreach(f IN LISTS expected)
  if(NOT f IN_LIST installed)
    string(APPEND problems "  missing: ${f}\n")
  endif()
endforeach()
foreach(f IN LISTS installed)
  if(NOT f IN_LIST expected)
    string(APPEND problems "  not a deliverable: ${f}\n")
  endif()
  get_filename_component(name ${f} NAME)
  if(name MATCHES "(^|_)(test|tests|bench|soak|fuzz)(_|\\.|$)|gtest|gmock|testsupport")
    string(APPEND problems "  test file installed: ${f}\n")
  endif()
endforeach()
list(LENGTH installed count)
if(count EQUAL 0)
  string(APPEND problems "  nothing installed\n")
endif()
file(REMOVE_RECURSE ${PREFIX})
if(problems)
  message(FATAL_ERROR "install into a temporary prefix:\n${problems}")
endif()
message(STATUS "installed ${count} files, as expected")
