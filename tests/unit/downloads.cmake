# Downloads: the application data files, the naming, recording and announcing
# of downloads and the eight download commands, on the fake window shell.
yelt_unit_test(downloads_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/data_files_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/downloads_test.cpp
  LIBS yelt_lib yelt_ws_fake yelt_deploy_release)
