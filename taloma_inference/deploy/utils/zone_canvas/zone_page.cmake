# The zone drawing page is one resource, zone_page.html. Included from modules.cmake it
# compiles the page into zone_canvas and, for development installs, makes the
# standalone page that stands in beside zone_tool; run with -P it does one of those
# two jobs (MODE embed or standalone, IN, OUT).
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${IN}" page)
  if(MODE STREQUAL "embed")
    file(WRITE "${OUT}" "#include <cstddef>\nnamespace taloma::zone {\nextern const char zone_page_text[] = R\"zone_page(${page})zone_page\";\nextern const std::size_t zone_page_size = sizeof(zone_page_text) - 1;\n}\n")
  else()
    # No picture in it: the page then takes one from a dropped or chosen file.
    foreach(marker IMAGE_NAME_TEXT IMAGE_SRC IMAGE_NAME_SCRIPT)
      string(REPLACE "{{${marker}}}" "" page "${page}")
    endforeach()
    file(WRITE "${OUT}" "${page}")
  endif()
  return()
endif()

set(_zone_dir "${CMAKE_CURRENT_LIST_DIR}")
set(_zone_page "${_zone_dir}/zone_page.html")
set(_zone_embedded "${CMAKE_BINARY_DIR}/generated/zone_page.cpp")
add_custom_command(
  OUTPUT "${_zone_embedded}"
  COMMAND "${CMAKE_COMMAND}" -DMODE=embed "-DIN=${_zone_page}" "-DOUT=${_zone_embedded}" -P "${_zone_dir}/zone_page.cmake"
  DEPENDS "${_zone_page}" "${_zone_dir}/zone_page.cmake")
target_sources(zone_canvas PRIVATE "${_zone_embedded}")

if(TALOMA_DEV)
  if(SKBUILD)
    set(_zone_standalone "${CMAKE_BINARY_DIR}/generated/boundary_tool_template.html")
    install(FILES "${_zone_standalone}" DESTINATION "taloma_inference/deploy/utils/zone_canvas")
  else()
    set(_zone_standalone "${TALOMA_STAGE}/taloma_inference/deploy/utils/zone_canvas/boundary_tool_template.html")
  endif()
  add_custom_command(
    OUTPUT "${_zone_standalone}"
    COMMAND "${CMAKE_COMMAND}" -DMODE=standalone "-DIN=${_zone_page}" "-DOUT=${_zone_standalone}" -P "${_zone_dir}/zone_page.cmake"
    DEPENDS "${_zone_page}" "${_zone_dir}/zone_page.cmake")
  add_custom_target(zone_standalone_page ALL DEPENDS "${_zone_standalone}")
  add_dependencies(zone_tool zone_standalone_page)
endif()
