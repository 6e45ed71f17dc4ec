# Navigation policy, chat windows, the in-app login, the login log and
# opening addresses outside, on the fake window shell.
yelt_unit_test_files(lib_test
  ${CMAKE_CURRENT_LIST_DIR}/navigation_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/login_log_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/open_outside_test.cpp)

# The same with real programs started through the GTK backend's launcher.
if(TARGET yelt_ws_gtk)
  yelt_unit_test(open_outside_process_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/open_outside_process_test.cpp
    LIBS yelt_lib yelt_ws_fake yelt_ws_gtk yelt_ws_gtk_inside yelt_deploy_release)
endif()
