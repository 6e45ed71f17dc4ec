# A throwaway configure of the project with a release that would talk plain
# http must stop with the https message; one case per deployment value.
#   cmake -DSOURCE=<project> -DWORK=<scratch folder> -DGENERATOR=<generator> -P release_requires_https.cmake
foreach(var SOURCE WORK GENERATOR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

set(cases
  "http origin|-DYELT_APP_ORIGIN=http://www.yeltos.kr"
  "http update scheme|-DYELT_UPDATE_SCHEME=http")

foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 name)
  list(GET parts 1 setting)
  file(REMOVE_RECURSE "${WORK}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${WORK}" -G "${GENERATOR}" -DYELT_TESTS=OFF "${setting}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  file(REMOVE_RECURSE "${WORK}")
  if(status EQUAL 0)
    message(FATAL_ERROR "a release configured with an ${name} (${setting}) was accepted")
  endif()
  if(NOT out MATCHES "A release build must use https")
    message(FATAL_ERROR "the release configure with an ${name} failed, but not for its scheme:\n${out}")
  endif()
  message(STATUS "refused as it should be: release with an ${name}")
endforeach()
