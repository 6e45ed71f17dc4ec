# The page-call benchmark's heap-allocation counter, preloaded into the shell
# and the bare window by bench/ipc_bench.py.
if(TARGET yelt_ws_gtk)
  add_library(malloc_count SHARED ${CMAKE_CURRENT_LIST_DIR}/malloc_count.cpp)
  target_link_libraries(malloc_count PRIVATE Threads::Threads)
endif()
