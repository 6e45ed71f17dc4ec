# The workers of the application's background tasks.
yelt_unit_test(task_pool_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/task_pool_test.cpp
  LIBS yelt_window_shell yelt_context yelt_deploy_release Threads::Threads)
