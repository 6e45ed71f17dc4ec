# The loopback login listener on real sockets: code-to-reply time over many
# logins, and the thread's CPU share while it waits. Run build/bench/login_bench.
# It starts its application on the fake window shell as the unit tests do.
add_executable(login_bench ${CMAKE_CURRENT_LIST_DIR}/login_bench.cpp)
target_include_directories(login_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/unit)
target_link_libraries(login_bench PRIVATE yelt_lib yelt_ws_fake yelt_deploy_release)
