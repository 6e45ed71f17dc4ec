yelt_fuzz_target(navigation_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/navigation_fuzz.cpp
  LIBS yelt_lib yelt_ws_fake yelt_deploy_release)
