# The driver-package (INF) reader, its matching, planning and setup actions.
file(GLOB inf_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/inf/*.cpp)
target_sources(tessel_windows PRIVATE ${inf_sources})
