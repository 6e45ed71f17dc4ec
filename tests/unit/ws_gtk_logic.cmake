# The GTK backend's readers of outside input, without the toolkit.
if(TARGET yelt_ws_gtk_logic)
  yelt_unit_test(ws_gtk_logic_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ws_gtk_logic_test.cpp
    LIBS yelt_ws_gtk_logic yelt_ws_gtk_inside yelt_context yelt_deploy_release)
endif()
