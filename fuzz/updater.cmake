# The updater's parsers of what the update server and the configuration hand
# it: the release manifest, minisign signatures and public keys.
yelt_fuzz_target(manifest_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/manifest_fuzz.cpp
  LIBS yelt_updater yelt_deploy_release)
yelt_fuzz_target(minisign_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/minisign_fuzz.cpp
  LIBS yelt_updater yelt_deploy_release)
