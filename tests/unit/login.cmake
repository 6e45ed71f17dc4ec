# Login in the system browser: the login address, the loopback listener
# against real sockets on 127.0.0.1.
yelt_unit_test(login_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/login_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/listener_test.cpp
  LIBS yelt_lib yelt_ws_fake yelt_deploy_release)
