# The storage library lives in its own folder (the interface, the factory
# and one source per back-end).
file(GLOB storage_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/storage/*.cpp)
target_sources(tessel_windows PRIVATE ${storage_sources})
