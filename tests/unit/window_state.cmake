# The window-state facility's file logic: reading, saving under the flags,
# and what a new window takes back.
yelt_unit_test_files(window_shell_test ${CMAKE_CURRENT_LIST_DIR}/window_state_test.cpp)

# The one reader and writer of the application's small files.
yelt_unit_test_files(window_shell_test ${CMAKE_CURRENT_LIST_DIR}/data_file_test.cpp)
