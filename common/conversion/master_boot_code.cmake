# The master boot code: assembled from master_boot_code.S at build time and
# compiled into the library as a byte array (conversion::master_boot_code_bytes).
include(VelmorFlatBinary)
set(master_boot_code_bin ${CMAKE_CURRENT_BINARY_DIR}/conversion/master_boot_code.bin)
set(master_boot_code_cpp ${CMAKE_CURRENT_BINARY_DIR}/conversion/master_boot_code_bytes.cpp)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/conversion)
velmor_flat_binary(${master_boot_code_bin} ${CMAKE_CURRENT_LIST_DIR}/master_boot_code.S)
velmor_byte_array(${master_boot_code_cpp} ${master_boot_code_bin} conversion master_boot_code_bytes 440)
target_sources(common PRIVATE ${master_boot_code_cpp})
