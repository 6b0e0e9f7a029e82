# Cases of the install check, each on a build folder of its own: bin/, lib/
# and python/ with a few deliverables and a cmake_install.cmake that installs
# them, plus what the case adds: files that using the build leaves there
# (the check must pass) or a fault the check must report.
#
# cmake -DCHECK_SCRIPT=.../InstallCheck.cmake -DPYTHON=python3 -DWORK_DIR=dir
#       -P install_check_cases.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var CHECK_SCRIPT PYTHON WORK_DIR)
  if(NOT ${var})
    message(FATAL_ERROR "install_check_cases: ${var} is not set")
  endif()
endforeach()
string(RANDOM LENGTH 10 tag)
set(root ${WORK_DIR}/install_check_cases_${tag})
set(PYDIR lib/python3/dist-packages)
execute_process(COMMAND ${PYTHON} -c "import sys; print(sys.implementation.cache_tag)"
                OUTPUT_VARIABLE cache_tag OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

set(exec_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
function(write_file path mode)
  get_filename_component(dir ${path} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${path} "${ARGN}\n")
  if(mode STREQUAL "program")
    file(CHMOD ${path} PERMISSIONS ${exec_mode})
  elseif(mode STREQUAL "private")
    file(CHMOD ${path} PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
endfunction()

# The deliverables: a program, two libraries, a module, a package with an
# extension module, a header; and their install rules.
function(make_build dir)
  write_file(${dir}/bin/prog program "#!/bin/sh")
  write_file(${dir}/lib/libdemo.so plain "library")
  write_file(${dir}/lib/sub/libdemo.so plain "library")
  write_file(${dir}/python/mod.py plain "VALUE = 1")
  write_file(${dir}/python/pkg/__init__.py plain "")
  write_file(${dir}/python/pkg/ext.cpython-311-x86_64-linux-gnu.so plain "extension")
  write_file(${dir}/include/demo.h plain "int demo(void);")
  set(p "\${CMAKE_INSTALL_PREFIX}")
  file(WRITE ${dir}/cmake_install.cmake
    "file(INSTALL DESTINATION \"${p}/bin\" TYPE PROGRAM FILES \"${dir}/bin/prog\")\n"
    "file(INSTALL DESTINATION \"${p}/lib\" TYPE FILE FILES \"${dir}/lib/libdemo.so\")\n"
    "file(INSTALL DESTINATION \"${p}/lib/sub\" TYPE FILE FILES \"${dir}/lib/sub/libdemo.so\")\n"
    "file(INSTALL DESTINATION \"${p}/${PYDIR}\" TYPE FILE FILES \"${dir}/python/mod.py\")\n"
    "file(INSTALL DESTINATION \"${p}/${PYDIR}/pkg\" TYPE FILE FILES \"${dir}/python/pkg/__init__.py\""
    " \"${dir}/python/pkg/ext.cpython-311-x86_64-linux-gnu.so\")\n"
    "file(INSTALL DESTINATION \"${p}/include\" TYPE FILE FILES \"${dir}/include/demo.h\")\n")
endfunction()

# Imports the build's Python modules as a user would: bytecode writing on.
function(import_modules dir)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=PYTHONDONTWRITEBYTECODE
                          --unset=PYTHONPYCACHEPREFIX PYTHONPATH=${dir}/python
                          ${PYTHON} -c "import mod, pkg"
                  COMMAND_ERROR_IS_FATAL ANY)
  foreach(pyc python/__pycache__/mod.${cache_tag}.pyc python/pkg/__pycache__/__init__.${cache_tag}.pyc)
    if(NOT EXISTS ${dir}/${pyc})
      message(FATAL_ERROR "the import wrote no ${pyc}")
    endif()
  endforeach()
endfunction()

# Case table: name, then what the check must say ("" for a pass).
set(cases
  "deliverables only" ""
  "bytecode of importing every module" ""
  "cache of a pytest run in python/" ""
  "a program's output and log and a core dump in bin/" ""
  "logs and a database in lib/" ""
  "a program without an install rule" "missing: bin/extra"
  "a library without an install rule" "missing: lib/sub/libother.so"
  "a module without an install rule" "missing: ${PYDIR}/pkg/other.py"
  "bytecode in the install" "not a deliverable: ${PYDIR}/pkg/__pycache__/__init__.${cache_tag}.pyc")

function(add_case_files name dir)
  if(name STREQUAL "bytecode of importing every module")
    import_modules(${dir})
  elseif(name STREQUAL "cache of a pytest run in python/")
    write_file(${dir}/python/.pytest_cache/v/cache/nodeids plain "[]")
    write_file(${dir}/python/.pytest_cache/README.md plain "# pytest cache directory #")
    write_file(${dir}/python/.pytest_cache/CACHEDIR.TAG plain "Signature: 8a477f597d28d172789f06886806bc55")
  elseif(name STREQUAL "a program's output and log and a core dump in bin/")
    write_file(${dir}/bin/clip.enc plain "output")
    write_file(${dir}/bin/prog.log plain "log line")
    write_file(${dir}/bin/core private "ELF core")
  elseif(name STREQUAL "logs and a database in lib/")
    write_file(${dir}/lib/kvt_debug.log plain "log line")
    write_file(${dir}/lib/sub/face.db plain "db")
  elseif(name STREQUAL "a program without an install rule")
    write_file(${dir}/bin/extra program "#!/bin/sh")
  elseif(name STREQUAL "a library without an install rule")
    write_file(${dir}/lib/sub/libother.so plain "library")
  elseif(name STREQUAL "a module without an install rule")
    write_file(${dir}/python/pkg/other.py plain "")
  elseif(name STREQUAL "bytecode in the install")
    import_modules(${dir})
    file(APPEND ${dir}/cmake_install.cmake
      "file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${PYDIR}/pkg\" TYPE DIRECTORY FILES"
      " \"${dir}/python/pkg/__pycache__\")\n")
  endif()
endfunction()

set(failed)
set(index 0)
list(LENGTH cases count)
while(index LESS count)
  list(GET cases ${index} name)
  math(EXPR next "${index} + 1")
  list(GET cases ${next} want)
  math(EXPR index "${index} + 2")
  math(EXPR n "${index} / 2")
  set(dir ${root}/case${n})
  make_build(${dir})
  add_case_files("${name}" ${dir})
  execute_process(COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${dir} -DBINDIR=bin -DLIBDIR=lib
                          -DPYDIR=${PYDIR} -DHEADER_DIRS=${dir}/include=include
                          -DPREFIX=${dir}-prefix -P ${CHECK_SCRIPT}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(want STREQUAL "")
    if(rc EQUAL 0)
      message(STATUS "passes as it should: ${name}")
    else()
      string(APPEND failed "${name}: the check failed:\n${out}${err}\n")
    endif()
  else()
    string(FIND "${err}" "  ${want}\n" at)
    if(NOT rc EQUAL 0 AND at GREATER -1)
      message(STATUS "reported as it should: ${name}")
    else()
      string(APPEND failed "${name}: \"${want}\" not reported (${rc}):\n${out}${err}\n")
    endif()
  endif()
endwhile()
file(REMOVE_RECURSE ${root})
if(failed)
  message(FATAL_ERROR "${failed}")
endif()
