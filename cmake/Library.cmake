# quorvel_add_library(<target> USES <targets>...): one subsystem folder as a static library of every
# .cpp and .h in it. USES names what the folder builds on: the layout check in the test suite holds
# these lists to the layout's order and each folder's includes to what its list reaches.
function(quorvel_add_library target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "USES")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC quorvel_options ${ARG_USES})
  set_property(GLOBAL APPEND PROPERTY QUORVEL_FOLDER_LIBRARIES ${target})
endfunction()
