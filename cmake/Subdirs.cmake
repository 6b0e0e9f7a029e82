# add_component_dir(dir): adds a directory of the tree when it has a
# CMakeLists.txt and is selected by COMPONENTS (or COMPONENTS is empty).
# An entry selects itself, its parents (so they are entered) and its children.
function(component_selected rel out)
  if(NOT COMPONENTS)
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  foreach(entry IN LISTS COMPONENTS)
    string(REGEX REPLACE "/+$" "" entry "${entry}")
    string(FIND "${rel}/" "${entry}/" at_rel)
    string(FIND "${entry}/" "${rel}/" at_entry)
    if(at_rel EQUAL 0 OR at_entry EQUAL 0)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

function(add_component_dir dir)
  set(abs ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
  if(NOT EXISTS ${abs}/CMakeLists.txt)
    return()
  endif()
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
  component_selected(${rel} selected)
  if(selected)
    add_subdirectory(${dir})
  endif()
endfunction()

# add_component_subdirs(): adds every child directory of the current one that
# holds a CMakeLists.txt, in name order, except those named in ARGN (which the
# caller adds itself, usually to fix an order).
function(add_component_subdirs)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND NOT child IN_LIST ARGN)
      add_component_dir(${child})
    endif()
  endforeach()
endfunction()
