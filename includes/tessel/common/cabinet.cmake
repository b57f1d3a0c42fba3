# Cabinet archives are read through libmspack.
pkg_check_modules(LIBMSPACK REQUIRED IMPORTED_TARGET libmspack)
target_link_libraries(tessel_common PUBLIC PkgConfig::LIBMSPACK)
