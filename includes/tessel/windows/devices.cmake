# Devices of the machine and driver updates.
file(GLOB device_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/devices/*.cpp)
target_sources(tessel_windows PRIVATE ${device_sources})
