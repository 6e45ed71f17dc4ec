# The application on the in-memory window shell. Areas on the same libraries
# share one program: each program compiles the test framework, the JSON
# library and the shell's headers anew, and each one relinks when a library
# file changes.
yelt_unit_test(lib_test
  SOURCES
    # Downloads: the application data files, the naming, recording and
    # announcing of downloads and the eight download commands.
    ${CMAKE_CURRENT_LIST_DIR}/app_data_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/downloads_test.cpp
    # Start-up, the dispatcher, the hosted origin and the window commands.
    ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dispatcher_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/app_origin_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/window_commands_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/window_factory_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/idle_test.cpp
    # Login in the system browser: the login address, the loopback listener
    # against real sockets on 127.0.0.1.
    ${CMAKE_CURRENT_LIST_DIR}/login_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/listener_test.cpp
    # Navigation policy, chat windows, the in-app login, the login log and
    # opening addresses outside.
    ${CMAKE_CURRENT_LIST_DIR}/navigation_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/login_log_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/open_outside_test.cpp
    # The update cycle with a scripted updater.
    ${CMAKE_CURRENT_LIST_DIR}/updates_test.cpp
  LIBS yelt_lib yelt_ws_fake yelt_deploy_release)
