# Tests of the URL module (src/url).
yelt_unit_test(url_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/url_wpt_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/url_forms_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/url_origin_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/url_hosts_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/url_components_test.cpp
  LIBS yelt_url nlohmann_json::nlohmann_json)
