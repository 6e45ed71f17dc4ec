# The updater facility alone: signatures made with the minisign tool, the
# manifest, the HTTPS stand-in (python3 and openssl at test time), installs
# and installs killed halfway.
pkg_check_modules(UPDATER_TEST_ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
yelt_unit_test(updater_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/updater_minisign_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/updater_manifest_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/updater_https_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/updater_install_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/updater_crash_test.cpp
  LIBS yelt_updater PkgConfig::UPDATER_TEST_ARCHIVE)

# The release script over a small installed folder and keys made at test time.
add_test(NAME release_script_packs_signs_and_describes
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/release_script_test.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(release_script_packs_signs_and_describes PROPERTIES LABELS unit TIMEOUT 300)

# The libraries only an update uses, in a program that links nothing of
# theirs: they are opened on first use.
yelt_unit_test(updater_libraries_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/updater_libraries_test.cpp
  LIBS yelt_updater)
