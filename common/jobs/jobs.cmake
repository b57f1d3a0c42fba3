# The monitoring database keeps its samples in SQLite.
find_package(SQLite3 REQUIRED)
target_link_libraries(common PUBLIC SQLite::SQLite3)
