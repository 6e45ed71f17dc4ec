# expect_refused(<what> <status> <output> <reason>): the test stops unless the
# run described by <what> failed (non-zero <status>) with output matching the
# regular expression <reason>, which says it failed for the expected reason.
function(expect_refused what status output reason)
  if(status EQUAL 0)
    message(FATAL_ERROR "accepted, but must be refused: ${what}")
  endif()
  if(NOT output MATCHES "${reason}")
    message(FATAL_ERROR "refused, but not for the expected reason (${reason}): ${what}\n${output}")
  endif()
  message(STATUS "refused as it should be: ${what}")
endfunction()
