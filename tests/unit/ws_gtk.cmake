# The GTK backend in the real engine, on a private headless desktop. One
# process for all its cases: the toolkit and the engine start once.
if(TARGET yelt_ws_gtk)
  add_executable(ws_gtk_backend_test ${CMAKE_CURRENT_LIST_DIR}/ws_gtk_backend_test.cpp)
  target_link_libraries(ws_gtk_backend_test PRIVATE
    yelt_ws_gtk yelt_ws_gtk_inside yelt_context yelt_deploy_test PkgConfig::WS_GTK GTest::gtest
    Threads::Threads)
  target_compile_options(ws_gtk_backend_test PRIVATE ${YELT_TEST_CODE_FLAGS})
  add_test(NAME ws_gtk_backend_test
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/ws_gtk_desktop.sh $<TARGET_FILE:ws_gtk_backend_test>)
  set_tests_properties(ws_gtk_backend_test PROPERTIES
    LABELS gtk TIMEOUT 600 SKIP_RETURN_CODE 77 PROCESSORS 4)
endif()
