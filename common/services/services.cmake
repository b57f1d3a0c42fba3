# The programs' shared start-up reads command lines.
find_package(Boost 1.74 REQUIRED COMPONENTS program_options)
target_link_libraries(common PUBLIC Boost::program_options)
