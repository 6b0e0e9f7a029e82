# Python extension modules, built for Debian's /usr/bin/python3 and tested
# with its pytest. Modules land in ${PYTHON_MODULE_DIR}; "pelu3.x" modules in
# its pelu3/ package folder. They install into ${PYTHON_INSTALL_DIR} below the
# prefix (cmake/Install.cmake).
set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Interpreter the modules are built for")
find_package(Python3 REQUIRED COMPONENTS Interpreter Development.Module OPTIONAL_COMPONENTS NumPy)
set(PYTHON_MODULE_DIR ${CMAKE_BINARY_DIR}/python)
file(MAKE_DIRECTORY ${PYTHON_MODULE_DIR}/pelu3)
file(WRITE ${PYTHON_MODULE_DIR}/pelu3/__init__.py "")

# add_python_extension(target MODULE pelu3.objtrack SOURCES ... LIBS ... [NUMPY])
function(add_python_extension target)
  cmake_parse_arguments(P "NUMPY" "MODULE" "SOURCES;LIBS;INCLUDES;DEFINES" ${ARGN})
  string(REPLACE "." ";" parts "${P_MODULE}")
  list(POP_BACK parts leaf)
  string(REPLACE ";" "/" package_dir "${parts}")
  Python3_add_library(${target} MODULE WITH_SOABI ${P_SOURCES})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${leaf}
    LIBRARY_OUTPUT_DIRECTORY ${PYTHON_MODULE_DIR}/${package_dir}
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden)
  target_link_libraries(${target} PRIVATE ${P_LIBS})
  if(P_INCLUDES)
    target_include_directories(${target} PRIVATE ${P_INCLUDES})
  endif()
  if(P_DEFINES)
    target_compile_definitions(${target} PRIVATE ${P_DEFINES})
  endif()
  if(P_NUMPY)
    target_link_libraries(${target} PRIVATE Python3::NumPy)
  endif()
  install_deliverable(${target} DESTINATION ${PYTHON_INSTALL_DIR}/${package_dir})
  if(package_dir STREQUAL "pelu3")
    get_property(done GLOBAL PROPERTY PELU3_PACKAGE_INSTALLED)
    if(NOT done)
      install(FILES ${PYTHON_MODULE_DIR}/pelu3/__init__.py DESTINATION ${PYTHON_INSTALL_DIR}/pelu3)
      set_property(GLOBAL PROPERTY PELU3_PACKAGE_INSTALLED TRUE)
    endif()
  endif()
endfunction()

# add_pytest(name DIR tests_dir [DEPENDS targets] [RESOURCE_LOCK lock] [ENV K=V ...]
#            [OWN net|tmp ...])
# Runs pytest over a folder with the built modules first on the import path.
# OWN runs it in a network namespace (net) or with a /tmp (tmp) of its own
# (tools/testsupport/own-namespaces), for code with fixed ports or paths.
function(add_pytest name)
  cmake_parse_arguments(P "" "DIR;RESOURCE_LOCK;TIMEOUT" "ENV;OWN" ${ARGN})
  if(FUZZ)
    return()
  endif()
  set(env "PYTHONPATH=${PYTHON_MODULE_DIR}" "PYTHONDONTWRITEBYTECODE=1" ${SANITIZER_TEST_ENV} ${TEST_GST_ENV}
      ${P_ENV})
  set(launcher)
  if(P_OWN)
    set(launcher ${CMAKE_SOURCE_DIR}/tools/testsupport/own-namespaces)
    foreach(kind IN LISTS P_OWN)
      list(APPEND launcher --${kind})
    endforeach()
  endif()
  if(SANITIZER_PRELOAD)
    list(APPEND env "ASAN_OPTIONS=detect_leaks=0")
    if(P_OWN)
      list(APPEND launcher --preload ${SANITIZER_PRELOAD})
    else()
      list(APPEND env "LD_PRELOAD=${SANITIZER_PRELOAD}")
    endif()
  endif()
  if(P_OWN)
    list(APPEND launcher --)
  endif()
  # A sanitizer writes its reports to the process's standard error, which
  # pytest's default capture keeps from passing tests: only Python's own
  # streams are captured there, so reports reach the test's output.
  set(capture)
  if(SANITIZE)
    set(capture --capture=sys)
  endif()
  add_test(NAME ${name}
           COMMAND ${launcher} ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${capture} ${P_DIR}
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(NOT P_TIMEOUT)
    set(P_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" TIMEOUT ${P_TIMEOUT})
  if(P_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${P_RESOURCE_LOCK})
  endif()
endfunction()
