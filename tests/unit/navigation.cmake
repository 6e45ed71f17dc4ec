# Opening addresses outside with real programs started through the GTK
# backend's launcher (the rest of navigation is in lib_test).
if(TARGET yelt_ws_gtk)
  yelt_unit_test(open_outside_process_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/open_outside_process_test.cpp
    LIBS yelt_lib yelt_ws_fake yelt_ws_gtk yelt_ws_gtk_inside yelt_deploy_release)
endif()
