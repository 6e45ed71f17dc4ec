# The URL module: parsing, re-parsing, form pairs and origin tests.
yelt_fuzz_target(url_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/url_fuzz.cpp LIBS yelt_url)
