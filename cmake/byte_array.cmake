# cmake -DBINARY= -DOUTPUT= -DNAMESPACE= -DNAME= -DSIZE= -P byte_array.cmake
# Writes a C++ source holding the binary's bytes (see VelmorFlatBinary.cmake).
file(SIZE ${BINARY} actual)
if(NOT actual EQUAL SIZE)
  message(FATAL_ERROR "${BINARY} has ${actual} bytes, not ${SIZE}")
endif()
file(READ ${BINARY} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n  " bytes "${bytes}")
get_filename_component(from ${BINARY} NAME)
file(WRITE ${OUTPUT}.new "// Generated from ${from}; do not edit.\nnamespace ${NAMESPACE} {\nextern const unsigned char ${NAME}[${SIZE}];\nconst unsigned char ${NAME}[${SIZE}] = {\n  ${bytes}\n};\n}  // namespace ${NAMESPACE}\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
