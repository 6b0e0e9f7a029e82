# Install rules of what ships: libraries, programs, public headers and Python
# modules under GNUInstallDirs destinations; tests and benchmarks get none.
#
# install_deliverable(target ... [DESTINATION dir]): libraries to LIBDIR (or
# dir below the prefix), programs to BINDIR, without run paths.
# install_headers(dir ... [DESTINATION sub]): every header below each dir, kept
# in its sub-folders, into INCLUDEDIR (or INCLUDEDIR/sub).
# The install check (cmake/InstallCheck.cmake) compares an install into a
# temporary prefix with what the build made and with these header folders.
include(GNUInstallDirs)

execute_process(
  COMMAND ${Python3_EXECUTABLE} -c
    "import sysconfig; s = 'deb_system' if 'deb_system' in sysconfig.get_scheme_names() else 'posix_prefix'; print(sysconfig.get_path('platlib', s, vars={'platbase': '', 'base': ''}).lstrip('/'))"
  OUTPUT_VARIABLE _python_platlib OUTPUT_STRIP_TRAILING_WHITESPACE)
set(PYTHON_INSTALL_DIR "${_python_platlib}" CACHE STRING
    "Folder below the prefix that Python modules install into (the interpreter's own layout)")

# Copies of the build's files, with their run path removed once installed.
# (install(TARGETS) would have CMake leave an empty entry at the end of the
# build tree's run paths, and the loader reads an empty entry as the working
# directory.)
function(install_deliverable)
  cmake_parse_arguments(I "" "DESTINATION" "" ${ARGN})
  set(libdir ${CMAKE_INSTALL_LIBDIR})
  if(I_DESTINATION)
    set(libdir ${I_DESTINATION})
  endif()
  foreach(target IN LISTS I_UNPARSED_ARGUMENTS)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      set(dest ${CMAKE_INSTALL_BINDIR})
      install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${dest})
    else()
      set(dest ${libdir})
      install(FILES $<TARGET_FILE:${target}> DESTINATION ${dest}
              PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                          WORLD_READ WORLD_EXECUTE)
    endif()
    install(CODE "file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dest}/$<TARGET_FILE_NAME:${target}>\")")
  endforeach()
endfunction()

function(install_headers)
  cmake_parse_arguments(I "" "DESTINATION" "" ${ARGN})
  set(dest ${CMAKE_INSTALL_INCLUDEDIR})
  if(I_DESTINATION)
    set(dest ${CMAKE_INSTALL_INCLUDEDIR}/${I_DESTINATION})
  endif()
  foreach(dir IN LISTS I_UNPARSED_ARGUMENTS)
    get_filename_component(dir ${dir} ABSOLUTE)
    install(DIRECTORY ${dir}/ DESTINATION ${dest} FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")
    set_property(GLOBAL APPEND PROPERTY INSTALLED_HEADER_DIRS "${dir}=${dest}")
  endforeach()
endfunction()

# CTest test install_check: an install into a temporary prefix holds every
# deliverable and nothing of the tests. Registered once the tree is read.
function(add_install_check)
  get_property(dirs GLOBAL PROPERTY INSTALLED_HEADER_DIRS)
  string(REPLACE ";" "|" dirs "${dirs}")
  add_test(NAME install_check
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
                   -DBINDIR=${CMAKE_INSTALL_BINDIR} -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
                   -DPYDIR=${PYTHON_INSTALL_DIR} "-DHEADER_DIRS=${dirs}"
                   -P ${CMAKE_SOURCE_DIR}/cmake/InstallCheck.cmake)
  set_tests_properties(install_check PROPERTIES TIMEOUT 120)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL add_install_check)
