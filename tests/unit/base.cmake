# The ground floor, alone.
yelt_unit_test(base_test
  SOURCES
    # The small tools: hex, the random source, the whole-buffer write and
    # the descriptor owner.
    ${CMAKE_CURRENT_LIST_DIR}/base_test.cpp
    # The one reader and writer of the application's small files.
    ${CMAKE_CURRENT_LIST_DIR}/data_file_test.cpp
    # The workers of the application's background tasks.
    ${CMAKE_CURRENT_LIST_DIR}/task_pool_test.cpp
  LIBS yelt_base)
