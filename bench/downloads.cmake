# Downloads. download_hook_bench: the download hook's own time for a requested
# and a finished event with a full (500-entry) downloads.json on the real disk.
# bench/download_bench.py: a 1 GiB download through the shell beside curl -o of
# the same file (wall time, the shell's memory); it starts its own desktop.
add_executable(download_hook_bench ${CMAKE_CURRENT_LIST_DIR}/download_hook_bench.cpp)
target_include_directories(download_hook_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/unit)
target_link_libraries(download_hook_bench PRIVATE yelt_lib yelt_ws_fake yelt_deploy_release)
