# One update through the updater facility (check, download and verify,
# install), timed, with its peak memory; bench/update_bench.py drives it
# against the loopback HTTPS stand-in beside curl, minisign and tar.
add_executable(update_bench ${CMAKE_CURRENT_LIST_DIR}/update_bench.cpp)
target_link_libraries(update_bench PRIVATE yelt_updater)
