yelt_fuzz_target(semver_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/context/semver_fuzz.cpp
  LIBS yelt_context yelt_deploy_release)
