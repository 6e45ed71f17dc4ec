yelt_fuzz_target(download_name_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/download_name_fuzz.cpp
  LIBS yelt_lib yelt_ws_fake yelt_deploy_release)
yelt_fuzz_target(json_file_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_file_fuzz.cpp
  LIBS yelt_lib yelt_deploy_release)
