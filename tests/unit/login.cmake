# Login in the system browser: the login address, the loopback listener
# against real sockets on 127.0.0.1.
yelt_unit_test_files(lib_test
  ${CMAKE_CURRENT_LIST_DIR}/login_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listener_test.cpp)
