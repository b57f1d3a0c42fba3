# The registry stand-in keeps each hive in an SQLite database.
find_package(SQLite3 REQUIRED)
target_link_libraries(platform PUBLIC SQLite::SQLite3)
# Offline hive files (RegLoadKeyW) are read and written through libhivex.
find_package(PkgConfig REQUIRED)
pkg_check_modules(HIVEX REQUIRED IMPORTED_TARGET hivex)
target_link_libraries(platform PUBLIC PkgConfig::HIVEX)
