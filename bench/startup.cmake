# Start-up and page-call benchmarks: the shell against a bare WebKitGTK
# window of the bench's own. Run them with bench/startup_bench.py and
# bench/ipc_bench.py (they start their own headless desktop); never as tests.
if(TARGET yelt_ws_gtk)
  add_executable(bare_window ${CMAKE_CURRENT_LIST_DIR}/bare_window.cpp)
  target_link_libraries(bare_window PRIVATE PkgConfig::WS_GTK)
endif()
