# The window shell's own logic, apart from any backend.
yelt_unit_test(window_shell_test
  SOURCES
    # The window-state facility's file logic: reading, saving under the
    # flags, and what a new window takes back.
    ${CMAKE_CURRENT_LIST_DIR}/window_state_test.cpp
    # How the interface words a program's end and a system error.
    ${CMAKE_CURRENT_LIST_DIR}/exit_status_test.cpp
  LIBS yelt_window_shell yelt_ws_inside yelt_context yelt_deploy_release Threads::Threads)
