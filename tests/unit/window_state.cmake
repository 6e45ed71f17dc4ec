# The window-state facility's file logic: reading, saving under the flags,
# and what a new window takes back.
yelt_unit_test(window_state_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_state_test.cpp
  LIBS yelt_window_shell yelt_deploy_release)

# The one reader and writer of the application's small files.
yelt_unit_test(data_file_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/data_file_test.cpp
  LIBS yelt_window_shell yelt_deploy_release)
