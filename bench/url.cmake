# Parsing a page address and taking its origin: the work every command's
# trusted-caller test does.
find_package(benchmark REQUIRED)
add_executable(url_bench ${CMAKE_CURRENT_LIST_DIR}/url_bench.cpp)
target_link_libraries(url_bench PRIVATE yelt_url benchmark::benchmark benchmark::benchmark_main)
