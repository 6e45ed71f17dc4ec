# What the test build trusts for its updates, made for this build folder alone
# and never kept in the repository: a minisign key pair whose public half the
# test build carries, and a throwaway certificate authority that the test build
# trusts instead of the system's store. The end-to-end suite signs its update
# archives with the secret key and issues its loopback server's certificate
# from the authority, at test time. Releases trust neither.
#
# Sets YELT_TEST_UPDATE_CA (cache: the authority's PEM file the test build
# names) and YELT_TEST_UPDATE_KEY_B64 (base64 of the generated public-key file,
# empty when minisign is not installed).
include_guard(GLOBAL)

set(YELT_TEST_UPDATE_DIR "${CMAKE_BINARY_DIR}/test-update")
set(YELT_TEST_UPDATE_CA "${YELT_TEST_UPDATE_DIR}/ca.pem" CACHE FILEPATH
  "Certificate authority (PEM) that the test build's updater trusts alone")
set(YELT_TEST_UPDATE_KEY_B64 "")

file(MAKE_DIRECTORY "${YELT_TEST_UPDATE_DIR}")
file(CHMOD "${YELT_TEST_UPDATE_DIR}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

find_program(YELT_MINISIGN minisign)
find_program(YELT_OPENSSL openssl)
find_program(YELT_BASE64 base64)

set(_pub "${YELT_TEST_UPDATE_DIR}/update.pub")
set(_sec "${YELT_TEST_UPDATE_DIR}/update.key")
if(YELT_MINISIGN AND YELT_BASE64)
  if(NOT EXISTS "${_pub}" OR NOT EXISTS "${_sec}")
    execute_process(COMMAND "${YELT_MINISIGN}" -G -f -W -p "${_pub}" -s "${_sec}"
      RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "minisign could not make the test update key: ${_err}")
    endif()
  endif()
  execute_process(COMMAND "${YELT_BASE64}" -w0 "${_pub}"
    OUTPUT_VARIABLE YELT_TEST_UPDATE_KEY_B64 RESULT_VARIABLE _rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _rc EQUAL 0)
    set(YELT_TEST_UPDATE_KEY_B64 "")
  endif()
else()
  message(STATUS "minisign is not installed: the test build carries the release update key, "
                 "and the update scenarios are skipped")
endif()

set(_ca_key "${YELT_TEST_UPDATE_DIR}/ca.key")
if(YELT_OPENSSL AND YELT_TEST_UPDATE_CA STREQUAL "${YELT_TEST_UPDATE_DIR}/ca.pem"
   AND NOT EXISTS "${YELT_TEST_UPDATE_CA}")
  execute_process(COMMAND "${YELT_OPENSSL}" req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256
      -nodes -days 3650 -subj "/CN=yeltOS test update authority"
      -addext "basicConstraints=critical,CA:TRUE"
      -addext "keyUsage=critical,keyCertSign,cRLSign"
      -keyout "${_ca_key}" -out "${YELT_TEST_UPDATE_CA}"
    RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "openssl could not make the test update authority: ${_err}")
  endif()
endif()
