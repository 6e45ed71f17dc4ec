# Where code finds the project's headers. Code names them from the top of the
# tree ("src/url/url.h", "context/context.h"), but no target gets the tree
# itself: the platform-neutral code sees the window shell only through its
# interface, so the build refuses a src/lib file that includes any other
# window-shell header, a GTK backend header above all.
#
#   yelt_include_root   the tree with only the interface of src/window_shell
#                       (window_shell.h; a mirror of symbolic links in the
#                       build folder); every library links it PUBLIC, so
#                       users of a library see it.
#   yelt_ws_inside      the rest of src/window_shell but gtk/ (the fake and
#                       the updater, the window-state logic), for the window
#                       shell's own targets and for the tests and programs
#                       that drive them; never for src/lib.
#   yelt_ws_gtk_inside  the tree itself, for the GTK backend's own targets and
#                       its own tests and fuzz targets, always PRIVATE.
#   yelt_ws_gtk_entry   only src/window_shell/gtk/gtk_shell.h, the backend's
#                       toolkit-free entry point, for the programs that start it.
include_guard(GLOBAL)

set(YELT_INCLUDE_MIRROR "${PROJECT_BINARY_DIR}/include-root")
set(YELT_GTK_ENTRY_MIRROR "${PROJECT_BINARY_DIR}/include-gtk-entry")
set(YELT_WS_MIRROR "${PROJECT_BINARY_DIR}/include-window-shell")
# What src/lib may include from src/window_shell: the interface, which is
# made of this one header.
set(YELT_WS_INTERFACE window_shell.h)

# Makes <mirror>/<folder> hold a link to each entry of <source>/<folder>
# except those named in EXCEPT (which get a real folder instead when listed in
# DESCEND), and nothing else.
function(_yelt_mirror_folder mirror folder)
  cmake_parse_arguments(M "" "" "EXCEPT;DESCEND;ONLY" ${ARGN})
  if(folder STREQUAL ".")
    set(source "${PROJECT_SOURCE_DIR}")
  else()
    set(source "${PROJECT_SOURCE_DIR}/${folder}")
  endif()
  file(MAKE_DIRECTORY "${mirror}/${folder}")
  if(M_ONLY)
    set(wanted ${M_ONLY})
  else()
    # Re-checked at every build: a new file or folder here re-runs the configure.
    file(GLOB entries LIST_DIRECTORIES true CONFIGURE_DEPENDS RELATIVE "${source}" "${source}/*")
    set(wanted "")
    foreach(entry IN LISTS entries)
      if(NOT entry IN_LIST M_EXCEPT)
        list(APPEND wanted "${entry}")
      endif()
    endforeach()
  endif()
  file(GLOB present LIST_DIRECTORIES true RELATIVE "${mirror}/${folder}" "${mirror}/${folder}/*")
  foreach(entry IN LISTS present)
    if(NOT entry IN_LIST wanted AND NOT entry IN_LIST M_DESCEND)
      file(REMOVE "${mirror}/${folder}/${entry}")  # a link; its target stays
    endif()
  endforeach()
  foreach(entry IN LISTS wanted)
    set(link "${mirror}/${folder}/${entry}")
    if(NOT IS_SYMLINK "${link}")
      file(CREATE_LINK "${source}/${entry}" "${link}" SYMBOLIC)
    endif()
  endforeach()
  foreach(entry IN LISTS M_DESCEND)
    file(MAKE_DIRECTORY "${mirror}/${folder}/${entry}")
  endforeach()
endfunction()

file(MAKE_DIRECTORY "${YELT_INCLUDE_MIRROR}")
_yelt_mirror_folder("${YELT_INCLUDE_MIRROR}" . ONLY context DESCEND src)
_yelt_mirror_folder("${YELT_INCLUDE_MIRROR}" src EXCEPT window_shell DESCEND window_shell)
_yelt_mirror_folder("${YELT_INCLUDE_MIRROR}" src/window_shell ONLY ${YELT_WS_INTERFACE})
_yelt_mirror_folder("${YELT_WS_MIRROR}" src/window_shell EXCEPT gtk ${YELT_WS_INTERFACE})
if(EXISTS "${PROJECT_SOURCE_DIR}/src/window_shell/gtk/gtk_shell.h")
  _yelt_mirror_folder("${YELT_GTK_ENTRY_MIRROR}" src/window_shell/gtk ONLY gtk_shell.h)
endif()

add_library(yelt_include_root INTERFACE)
target_include_directories(yelt_include_root INTERFACE "${YELT_INCLUDE_MIRROR}")

add_library(yelt_ws_inside INTERFACE)
target_include_directories(yelt_ws_inside INTERFACE "${YELT_WS_MIRROR}")

add_library(yelt_ws_gtk_inside INTERFACE)
target_include_directories(yelt_ws_gtk_inside INTERFACE "${PROJECT_SOURCE_DIR}")

add_library(yelt_ws_gtk_entry INTERFACE)
target_include_directories(yelt_ws_gtk_entry INTERFACE "${YELT_GTK_ENTRY_MIRROR}")
