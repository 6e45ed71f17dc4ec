# The window shell's own logic, apart from any backend.
yelt_unit_test(window_shell_test
  SOURCES
    # The workers of the application's background tasks.
    ${CMAKE_CURRENT_LIST_DIR}/task_pool_test.cpp
    # The window-state facility's file logic: reading, saving under the
    # flags, and what a new window takes back.
    ${CMAKE_CURRENT_LIST_DIR}/window_state_test.cpp
    # The one reader and writer of the application's small files.
    ${CMAKE_CURRENT_LIST_DIR}/data_file_test.cpp
  LIBS yelt_window_shell yelt_context yelt_deploy_release Threads::Threads)
