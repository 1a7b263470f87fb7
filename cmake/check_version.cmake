# `PROGRAM --version` prints "Vantrel VERSION" alone and ends with status 0,
# without a display: it starts no window and no server.
#   cmake -DPROGRAM=... [-DEMULATOR=...] -DVERSION=... -P check_version.cmake
execute_process(COMMAND ${EMULATOR} ${PROGRAM} --version
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
# A Windows program writes CRLF.
string(REPLACE "\r\n" "\n" out "${out}")
if(NOT status STREQUAL "0" OR NOT out STREQUAL "Vantrel ${VERSION}\n")
  message(FATAL_ERROR "${PROGRAM} --version ended with ${status}, printed [${out}], "
    "said [${err}]; expected status 0 and [Vantrel ${VERSION}]")
endif()
