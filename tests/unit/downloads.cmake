# Downloads: the application data files, the naming, recording and announcing
# of downloads and the eight download commands, on the fake window shell.
yelt_unit_test_files(lib_test
  ${CMAKE_CURRENT_LIST_DIR}/app_data_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/downloads_test.cpp)
