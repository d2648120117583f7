# Helpers shared by the area CMakeLists files.

# Adds every direct or nested sub-directory of DIR that holds a CMakeLists.txt.
function(talvex_add_subdirectories dir)
  file(GLOB_RECURSE _lists CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}
       ${CMAKE_SOURCE_DIR}/${dir}/*/CMakeLists.txt)
  list(SORT _lists)
  foreach(_list IN LISTS _lists)
    get_filename_component(_sub ${_list} DIRECTORY)
    add_subdirectory(${CMAKE_SOURCE_DIR}/${_sub})
  endforeach()
endfunction()

# talvex_library(<name> LINK <libs...>): a static library of every .cpp/.h in the current folder.
function(talvex_library name)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  add_library(${name} STATIC ${_sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_LINK})
  set_property(GLOBAL APPEND PROPERTY TALVEX_LIBRARIES ${name})
endfunction()

# talvex_test(<name> LINK <libs...> [SESSION] [LABELS <labels...>]): a GoogleTest executable of every
# .cpp in the current folder. SESSION tests run inside the headless desktop session (Xvfb, D-Bus,
# AT-SPI, keyring, PulseAudio) that the test-session fixture starts.
function(talvex_test name)
  cmake_parse_arguments(ARG "SESSION" "TIMEOUT" "LINK;LABELS;EXTRA_SOURCES" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${_sources} ${ARG_EXTRA_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gtest GTest::gmock)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(ARG_SESSION)
    add_test(NAME ${name}
             COMMAND ${CMAKE_SOURCE_DIR}/scripts/with-session.sh ${CMAKE_BINARY_DIR}/test-session
                     $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED desktop_session
                         LABELS "integration;${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} RUN_SERIAL TRUE)
  else()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "unit;${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
                         ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  endif()
endfunction()
