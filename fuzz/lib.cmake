yelt_fuzz_target(dispatch_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dispatch_fuzz.cpp
  LIBS yelt_lib yelt_ws_fake yelt_deploy_release)
