# The libFuzzer targets: fuzz/<name>/ holds fuzz_<name> and its seed corpus (fuzz/<name>/corpus), the
# layout scripts/run-fuzzers.sh relies on.
add_custom_target(fuzzers)

# talvex_fuzzer(<name> SOURCES <files...> [LINK <libs...>]): fuzz_<name> from the folder's sources and
# `SOURCES` (paths below src/ of sources outside the fuzz build's libraries), part of `fuzzers`.
function(talvex_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  file(GLOB _own CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/src/)
  add_executable(fuzz_${name} ${_own} ${ARG_SOURCES})
  target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/fuzz
                                                  ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_LINK} Qt6::Core)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(fuzz_${name} PROPERTIES AUTOMOC OFF)
  add_dependencies(fuzzers fuzz_${name})
endfunction()
