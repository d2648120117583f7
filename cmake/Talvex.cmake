# Helpers shared by the area CMakeLists files.

# Adds every direct or nested sub-directory of DIR that holds a CMakeLists.txt, but the EXCLUDE ones (paths
# from the source root).
function(talvex_add_subdirectories dir)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE _lists CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}
       ${CMAKE_SOURCE_DIR}/${dir}/*/CMakeLists.txt)
  list(SORT _lists)
  foreach(_list IN LISTS _lists)
    get_filename_component(_sub ${_list} DIRECTORY)
    if(_sub IN_LIST ARG_EXCLUDE)
      continue()
    endif()
    add_subdirectory(${CMAKE_SOURCE_DIR}/${_sub})
  endforeach()
endfunction()

# talvex_library(<name> LINK <libs...> [SEES <folders...>] [EXCLUDE <files...>]): a static library of every
# .cpp/.h in the current folder (but the EXCLUDE ones).
#
# The layers are kept by the build: the library's include path is a view of src/ that holds only its own
# folder and the SEES folders (paths below src/, linked into the build tree), so an include of a layer it
# may not see fails to compile ("No such file or directory"). SEES ALL gives the whole of src/ (the
# composition root only). Libraries that link this one see its view too, which holds only layers below it.
function(talvex_library name)
  cmake_parse_arguments(ARG "" "" "LINK;SEES;EXCLUDE" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(_excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM _sources ${CMAKE_CURRENT_SOURCE_DIR}/${_excluded})
  endforeach()
  add_library(${name} STATIC ${_sources})
  if("ALL" IN_LIST ARG_SEES)
    set(_view ${CMAKE_SOURCE_DIR}/src)
  else()
    file(RELATIVE_PATH _own ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
    set(_view ${CMAKE_BINARY_DIR}/views/${name})
    file(REMOVE_RECURSE ${_view})
    set(_folders ${ARG_SEES} ${_own})
    list(SORT _folders)
    set(_linked "")
    foreach(_folder IN LISTS _folders)
      # A folder inside one already linked is seen through it (and must not be linked into the sources).
      set(_covered FALSE)
      foreach(_done IN LISTS _linked)
        if(_folder STREQUAL _done OR _folder MATCHES "^${_done}/")
          set(_covered TRUE)
        endif()
      endforeach()
      if(_covered)
        continue()
      endif()
      if(NOT IS_DIRECTORY ${CMAKE_SOURCE_DIR}/src/${_folder})
        message(FATAL_ERROR "${name} sees src/${_folder}, which does not exist")
      endif()
      get_filename_component(_parent ${_view}/${_folder} DIRECTORY)
      file(MAKE_DIRECTORY ${_parent})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${_folder} ${_view}/${_folder} SYMBOLIC)
      list(APPEND _linked ${_folder})
    endforeach()
  endif()
  target_include_directories(${name} PUBLIC ${_view} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_LINK})
  set_property(GLOBAL APPEND PROPERTY TALVEX_LIBRARIES ${name})
endfunction()

# talvex_test(<name> LINK <libs...> [SESSION] [LABELS <labels...>]): a GoogleTest executable of every
# .cpp in the current folder, linked with the fakes and helpers of talvex_test_support (tests/support).
# SESSION tests run inside the headless desktop session (Xvfb, D-Bus, AT-SPI, keyring, PulseAudio) that
# the test-session fixture starts. WAYLAND tests run there too, joined to the headless sway of the
# wayland-session fixture (WAYLAND_DISPLAY, XDG_SESSION_TYPE=wayland; DISPLAY stays the desktop session's);
# they are skipped where sway cannot run.
function(talvex_test name)
  cmake_parse_arguments(ARG "SESSION;WAYLAND" "TIMEOUT" "LINK;LABELS;EXTRA_SOURCES" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${_sources} ${ARG_EXTRA_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} talvex_test_support GTest::gtest GTest::gmock)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(ARG_WAYLAND)
    add_test(NAME ${name}
             COMMAND ${CMAKE_SOURCE_DIR}/scripts/with-session.sh ${CMAKE_BINARY_DIR}/test-session
                     ${CMAKE_SOURCE_DIR}/scripts/wayland-session.sh exec ${CMAKE_BINARY_DIR}/wayland-session
                     $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "desktop_session;wayland_session"
                         LABELS "integration;wayland;${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} RUN_SERIAL TRUE
                         SKIP_RETURN_CODE 77)
  elseif(ARG_SESSION)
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
