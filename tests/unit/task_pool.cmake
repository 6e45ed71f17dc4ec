# The workers of the application's background tasks.
yelt_unit_test(task_pool_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/task_pool_test.cpp
  LIBS yelt_window_shell Threads::Threads)
