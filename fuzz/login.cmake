# The loopback login listener's request line, as any local process may send it.
yelt_fuzz_target(login_request_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/login_request_fuzz.cpp
  LIBS yelt_lib yelt_ws_fake yelt_deploy_release)
