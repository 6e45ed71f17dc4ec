# The window shell's readers of outside input: the window-state file, the
# single-instance hand-over line and the page's command-call message.
yelt_fuzz_target(window_state_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_state_fuzz.cpp
  LIBS yelt_window_shell yelt_ws_inside yelt_deploy_release)
yelt_fuzz_target(handoff_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/handoff_fuzz.cpp
  LIBS yelt_ws_gtk_logic yelt_ws_gtk_inside yelt_context yelt_deploy_release)
yelt_fuzz_target(invoke_message_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/invoke_message_fuzz.cpp
  LIBS yelt_ws_gtk_logic yelt_ws_gtk_inside yelt_context yelt_deploy_release)
