# yelt_embed(<out.cpp> MODE <raw|brotli|png> INPUT <file> SYMBOL <name>)
#
# Generates <out.cpp> and, beside it, <out.h> with the file's contents as data
# in namespace yelt_embedded (see tools/embed.cpp for the symbols each mode
# declares). Add <out.cpp> to a target's sources in the same directory; the
# header is included by its path under the build tree, e.g.
# "src/lib/bridge_js.h" for ${CMAKE_CURRENT_BINARY_DIR}/bridge_js.cpp there.
# A relative INPUT is taken from the current source directory, a relative
# <out.cpp> from the current build directory.
include_guard(GLOBAL)

function(yelt_embed out)
  cmake_parse_arguments(E "" "MODE;INPUT;SYMBOL" "" ${ARGN})
  if(E_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "yelt_embed: unexpected arguments: ${E_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT E_MODE MATCHES "^(raw|brotli|png)$")
    message(FATAL_ERROR "yelt_embed: MODE must be raw, brotli or png, not '${E_MODE}'")
  endif()
  if(NOT E_INPUT OR NOT E_SYMBOL)
    message(FATAL_ERROR "yelt_embed: INPUT and SYMBOL are required")
  endif()
  cmake_path(ABSOLUTE_PATH E_INPUT BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
  cmake_path(ABSOLUTE_PATH out BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" NORMALIZE)
  cmake_path(REPLACE_EXTENSION out LAST_ONLY ".h" OUTPUT_VARIABLE header)
  add_custom_command(
    OUTPUT "${out}" "${header}"
    COMMAND yelt_embed ${E_MODE} "${E_INPUT}" "${out}" "${header}" ${E_SYMBOL}
    DEPENDS yelt_embed "${E_INPUT}"
    COMMENT "Embedding ${E_INPUT} (${E_MODE})"
    VERBATIM)
endfunction()
