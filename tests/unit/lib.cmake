yelt_unit_test(lib_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dispatcher_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/window_commands_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/window_factory_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/idle_test.cpp
  LIBS yelt_lib yelt_ws_fake yelt_deploy_release)
