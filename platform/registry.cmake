# The registry stand-in keeps each hive in an SQLite database.
find_package(SQLite3 REQUIRED)
target_link_libraries(platform PUBLIC SQLite::SQLite3)
