# The HTTPS transport works over libcurl.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(common PUBLIC PkgConfig::CURL)
