# Network shares are reached through libsmbclient. Only the share access
# sees its headers; the library goes with the platform layer into every
# program.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SMBCLIENT REQUIRED smbclient)
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/net/share_files.cpp APPEND PROPERTY INCLUDE_DIRECTORIES
             ${SMBCLIENT_INCLUDE_DIRS})
target_link_libraries(platform PRIVATE ${SMBCLIENT_LINK_LIBRARIES})
