# Compresses INPUT into OUTPUT the way Debian wants it: best compression, no name or time stamp.
#   cmake -DINPUT=... -DOUTPUT=... -P Gzip.cmake
find_program(GZIP gzip REQUIRED)
execute_process(COMMAND "${GZIP}" -9nc "${INPUT}" OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${INPUT} failed: ${status}")
endif()
