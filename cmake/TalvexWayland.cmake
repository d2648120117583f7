# Client code for Wayland protocols, generated at build time by wayland-scanner (libwayland-client and the
# scanner are looked for with the application's packages, in the top CMakeLists.txt).
include_guard(GLOBAL)

# talvex_wayland_protocols(<target> <xml files...>): a static library of the client code of each protocol
# XML (paths relative to the calling folder). Whatever links it includes "<xml name>-client-protocol.h",
# for example "wlr-data-control-unstable-v1-client-protocol.h", and gets libwayland-client. Made with the
# application only, like a talvex_library APP.
function(talvex_wayland_protocols target)
  if(NOT TALVEX_BUILD_APP)
    set_property(GLOBAL APPEND PROPERTY TALVEX_LEFT_OUT ${target})
    return()
  endif()
  set(_out ${CMAKE_BINARY_DIR}/wayland-protocols)
  file(MAKE_DIRECTORY ${_out})
  set(_sources "")
  foreach(_xml IN LISTS ARGN)
    get_filename_component(_path ${_xml} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(_name ${_xml} NAME_WE)
    add_custom_command(
      OUTPUT ${_out}/${_name}-client-protocol.h ${_out}/${_name}-protocol.c
      COMMAND ${TALVEX_WAYLAND_SCANNER} client-header ${_path} ${_out}/${_name}-client-protocol.h
      COMMAND ${TALVEX_WAYLAND_SCANNER} private-code ${_path} ${_out}/${_name}-protocol.c
      DEPENDS ${_path}
      COMMENT "wayland-scanner ${_name}"
      VERBATIM)
    list(APPEND _sources ${_out}/${_name}-client-protocol.h ${_out}/${_name}-protocol.c)
  endforeach()
  add_library(${target} STATIC ${_sources})
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C AUTOMOC OFF)
  target_include_directories(${target} PUBLIC ${_out})
  target_link_libraries(${target} PUBLIC PkgConfig::WAYLAND_CLIENT)
endfunction()
