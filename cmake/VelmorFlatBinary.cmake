# velmor_flat_binary(<output> <source.S>)
# Assembles 16-bit real-mode code (GNU as, .code16) into a flat binary: the
# bytes of its .text section, as a BIOS loads them.
find_program(VELMOR_AS as REQUIRED)
find_program(VELMOR_OBJCOPY NAMES objcopy REQUIRED)
function(velmor_flat_binary output source)
  add_custom_command(OUTPUT ${output}
    COMMAND ${VELMOR_AS} --32 -o ${output}.o ${source}
    COMMAND ${VELMOR_OBJCOPY} -O binary -j .text ${output}.o ${output}
    DEPENDS ${source}
    COMMENT "Assembling ${source}"
    VERBATIM)
endfunction()

# velmor_byte_array(<output.cpp> <binary> <namespace> <name> <size>)
# A C++ source defining `const unsigned char <namespace>::<name>[<size>]`
# with the binary's bytes; the build fails when the binary has another size.
function(velmor_byte_array output binary namespace name size)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DBINARY=${binary} -DOUTPUT=${output} -DNAMESPACE=${namespace} -DNAME=${name}
            -DSIZE=${size} -P ${PROJECT_SOURCE_DIR}/cmake/byte_array.cmake
    DEPENDS ${binary} ${PROJECT_SOURCE_DIR}/cmake/byte_array.cmake
    VERBATIM)
endfunction()
