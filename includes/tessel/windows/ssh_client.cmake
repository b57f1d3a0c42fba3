# The SSH client speaks through libssh2.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSSH2 REQUIRED IMPORTED_TARGET libssh2)
target_link_libraries(tessel_windows PUBLIC PkgConfig::LIBSSH2)
