# Cabinet files are decoded by libmspack.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBMSPACK REQUIRED IMPORTED_TARGET libmspack)
target_link_libraries(tessel_windows PUBLIC PkgConfig::LIBMSPACK)
