# The one Qwen4 rank file a runner accepts is named by its byte size and SHA-256, which the source
# cannot know: set both when configuring, e.g.
#   cmake -DCORVANE_QWEN4_TOKENIZER_FILE_BYTE_COUNT=<bytes> -DCORVANE_QWEN4_TOKENIZER_FILE_SHA256=<hex> ...
# Empty (the default) means no file is supported, and the runner refuses every tokenizer entry.
set(CORVANE_QWEN4_TOKENIZER_FILE_BYTE_COUNT "" CACHE STRING
  "Byte size of the supported Qwen4 tiktoken.model (decimal; empty: none supported)")
set(CORVANE_QWEN4_TOKENIZER_FILE_SHA256 "" CACHE STRING
  "SHA-256 of the supported Qwen4 tiktoken.model (64 lower-case hexadecimal characters; empty: none supported)")

if(NOT CORVANE_QWEN4_TOKENIZER_FILE_BYTE_COUNT STREQUAL "" AND
   NOT CORVANE_QWEN4_TOKENIZER_FILE_BYTE_COUNT MATCHES "^[0-9][0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?$")
  message(FATAL_ERROR "CORVANE_QWEN4_TOKENIZER_FILE_BYTE_COUNT must be a decimal byte count of at most 19 digits or empty")
endif()
if(NOT CORVANE_QWEN4_TOKENIZER_FILE_SHA256 STREQUAL "" AND
   NOT CORVANE_QWEN4_TOKENIZER_FILE_SHA256 MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "CORVANE_QWEN4_TOKENIZER_FILE_SHA256 must be 64 lower-case hexadecimal characters or empty")
endif()
string(LENGTH "${CORVANE_QWEN4_TOKENIZER_FILE_SHA256}" corvane_qwen4_sha256_length)
if(NOT corvane_qwen4_sha256_length EQUAL 0 AND NOT corvane_qwen4_sha256_length EQUAL 64)
  message(FATAL_ERROR "CORVANE_QWEN4_TOKENIZER_FILE_SHA256 must be 64 lower-case hexadecimal characters or empty")
endif()
string(LENGTH "${CORVANE_QWEN4_TOKENIZER_FILE_BYTE_COUNT}" corvane_qwen4_byte_count_length)
if((corvane_qwen4_byte_count_length EQUAL 0) AND NOT (corvane_qwen4_sha256_length EQUAL 0))
  set(corvane_qwen4_half_set ON)
elseif(NOT (corvane_qwen4_byte_count_length EQUAL 0) AND (corvane_qwen4_sha256_length EQUAL 0))
  set(corvane_qwen4_half_set ON)
endif()
if(corvane_qwen4_half_set)
  message(FATAL_ERROR "set both CORVANE_QWEN4_TOKENIZER_FILE_BYTE_COUNT and CORVANE_QWEN4_TOKENIZER_FILE_SHA256, or neither")
endif()

# Only the unit that reads them is compiled with the values, so changing them rebuilds one file.
function(corvane_qwen4_tokenizer_file source)
  set_source_files_properties(${source} PROPERTIES
    SKIP_UNITY_BUILD_INCLUSION ON
    COMPILE_DEFINITIONS
      "CORVANE_QWEN4_TOKENIZER_FILE_BYTE_COUNT=\"${CORVANE_QWEN4_TOKENIZER_FILE_BYTE_COUNT}\";CORVANE_QWEN4_TOKENIZER_FILE_SHA256=\"${CORVANE_QWEN4_TOKENIZER_FILE_SHA256}\"")
endfunction()
