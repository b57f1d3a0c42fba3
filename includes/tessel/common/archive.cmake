# Zip archives are read and written through libzip.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
target_link_libraries(tessel_common PUBLIC PkgConfig::LIBZIP)
