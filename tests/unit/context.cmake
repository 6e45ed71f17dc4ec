# The application context against the release deployment values.
yelt_unit_test(context_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/context_config_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/context_assets_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/context_icon_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/context_acl_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/context_json_text_test.cpp
  LIBS yelt_context yelt_deploy_release)

# The same context built with the loopback values the end-to-end suite uses.
yelt_unit_test(context_test_variant_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/context_test_variant_test.cpp
  LIBS yelt_context yelt_deploy_test)

# The build-time generator: what it embeds is byte-exact, and a wrong icon
# stops the build with a reason.
yelt_embed(${CMAKE_CURRENT_BINARY_DIR}/context_embed_raw_page.cpp
  MODE raw INPUT ${PROJECT_SOURCE_DIR}/ui/index.html SYMBOL raw_page)
yelt_embed(${CMAKE_CURRENT_BINARY_DIR}/context_embed_raw_icon.cpp
  MODE raw INPUT ${PROJECT_SOURCE_DIR}/icons/icon.png SYMBOL raw_icon_png)
yelt_unit_test(context_embed_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/context_embed_test.cpp
    ${CMAKE_CURRENT_BINARY_DIR}/context_embed_raw_page.cpp
    ${CMAKE_CURRENT_BINARY_DIR}/context_embed_raw_icon.cpp
  LIBS PkgConfig::PNG)
target_compile_definitions(context_embed_test PRIVATE YELT_EMBED_TOOL="$<TARGET_FILE:yelt_embed>")
target_include_directories(context_embed_test PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
add_dependencies(context_embed_test yelt_embed)
