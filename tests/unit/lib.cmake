# Start-up, the dispatcher, the hosted origin and the window commands on the
# fake window shell.
yelt_unit_test_files(lib_test
  ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app_origin_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_commands_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_factory_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/idle_test.cpp)
