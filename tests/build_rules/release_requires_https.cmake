# A throwaway configure of the project with a release that would talk plain
# http must stop with the https message; one case per deployment value.
#   cmake -DSOURCE=<project> -DWORK=<scratch folder> -DGENERATOR=<generator> -P release_requires_https.cmake
foreach(var SOURCE WORK GENERATOR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/refusal.cmake)

set(names "http origin" "http update scheme")
set(settings -DYELT_APP_ORIGIN=http://www.yeltos.kr -DYELT_UPDATE_SCHEME=http)

foreach(name setting IN ZIP_LISTS names settings)
  file(REMOVE_RECURSE "${WORK}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${WORK}" -G "${GENERATOR}" -DYELT_TESTS=OFF "${setting}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  file(REMOVE_RECURSE "${WORK}")
  expect_refused("a release configured with an ${name} (${setting})" "${status}" "${out}"
    "A release build must use https")
endforeach()
