# quorvel_add_library(<target> USES <targets>...): one subsystem folder as a static library of every
# .cpp and .h in it. USES names what the folder may build on; the layout check in the test suite
# keeps the includes to the same order.
function(quorvel_add_library target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "USES")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC quorvel_options ${ARG_USES})
endfunction()
