# The workers of the application's background tasks.
yelt_unit_test_files(window_shell_test ${CMAKE_CURRENT_LIST_DIR}/task_pool_test.cpp)
