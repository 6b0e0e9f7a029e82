# The network-image packer, defined once whichever of tools/ and facesdk/
# asks for it first.
if(NOT TARGET nnie_pack)
  add_executable(nnie_pack ${CMAKE_SOURCE_DIR}/tools/nnie_pack/nnie_pack.cpp)
  target_include_directories(nnie_pack PRIVATE
    ${CMAKE_SOURCE_DIR}/platform/mpp/include ${CMAKE_SOURCE_DIR}/facesdk/src/models)
  install_deliverable(nnie_pack)
endif()
