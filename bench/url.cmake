# Parsing a page address and taking its origin: the work every command's
# trusted-caller test does. Run build/bench/url_bench by hand.
#
# YELT_ADA_DIR names a folder of ada sources (include/, src/ada.cpp); when
# set, url_bench also times that parser in the same run and prints the ratio.
# Nothing else in the build uses it, and it is empty by default.
set(YELT_ADA_DIR "" CACHE PATH "ada sources to compare url_bench against (optional)")

add_executable(url_bench ${CMAKE_CURRENT_LIST_DIR}/url_bench.cpp)
target_link_libraries(url_bench PRIVATE yelt_url)
if(YELT_ADA_DIR)
  if(NOT EXISTS "${YELT_ADA_DIR}/src/ada.cpp" OR NOT EXISTS "${YELT_ADA_DIR}/include/ada.h")
    message(FATAL_ERROR "YELT_ADA_DIR=${YELT_ADA_DIR}: no src/ada.cpp and include/ada.h there")
  endif()
  target_sources(url_bench PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/url_bench_ada.cpp ${YELT_ADA_DIR}/src/ada.cpp)
  target_include_directories(url_bench SYSTEM PRIVATE ${YELT_ADA_DIR}/include)
  target_compile_definitions(url_bench PRIVATE YELT_URL_BENCH_ADA)
endif()
