# The build lets the platform-neutral code see the window shell only through
# its interface: a file compiled like one of src/lib compiles with the
# interface header and fails, for want of the header, with either GTK backend
# header (RULE=gtk) or with any other header of the window shell: its own
# logic, the fake backend, the updater facility (RULE=interface).
#   cmake -DBUILD_DIR=<build folder> -DRULE=gtk|interface -P layering_check.cmake
if(NOT DEFINED BUILD_DIR)
  message(FATAL_ERROR "BUILD_DIR is not set")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/refusal.cmake)

function(build_probe name out_status out_text)
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BUILD_DIR}" --target "layering_${name}"
    RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE text)
  set(${out_status} "${status}" PARENT_SCOPE)
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

build_probe(neutral_header status text)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "a src/lib file including the window shell's interface does not compile:\n${text}")
endif()

if(RULE STREQUAL "interface")
  set(probes ws_state_header ws_fake_header ws_updater_header)
  set(headers window_state.h fake/fake_shell.h updater/updater.h)
else()
  set(probes gtk_entry_header gtk_backend_header)
  set(headers gtk/gtk_shell.h gtk/shell_window.h)
endif()
foreach(probe header IN ZIP_LISTS probes headers)
  build_probe(${probe} status text)
  # gcc says "No such file", clang "file not found".
  expect_refused("a src/lib file including src/window_shell/${header}" "${status}" "${text}"
    "src/window_shell/${header}(: No such file|' file not found)")
endforeach()
