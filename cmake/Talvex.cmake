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

# Shared precompiled headers (cmake/pch). Every target of one kind reuses the header one small donor
# target precompiles, so Qt and GoogleTest are parsed once per build tree instead of once per source. The
# headers hold only what comes from outside the project (the standard library, Qt, GoogleTest), so a
# layer's own includes still decide what it sees; TALVEX_PCH=OFF builds without them (to check includes).
# Kinds: Core and Widgets for the libraries, Test and TestWidgets for the tests.
set(TALVEX_PCH_DIR ${CMAKE_CURRENT_LIST_DIR}/pch)
# Test programs are built at -O1 in optimised builds: their own code needs no more, and the code they test
# comes from the libraries, which keep the build type's flags.
# Without TALVEX_TEST_DEBUG_INFO they carry no debug information either (their libraries keep theirs).
set(TALVEX_TEST_OPTIMISATION $<$<NOT:$<CONFIG:Debug>>:-O1> $<$<NOT:$<BOOL:${TALVEX_TEST_DEBUG_INFO}>>:-g0>)
function(talvex_precompile target kind)
  if(NOT TALVEX_PCH)
    return()
  endif()
  set(_donor talvex_pch_${kind})
  if(NOT TARGET ${_donor})
    add_library(${_donor} OBJECT ${TALVEX_PCH_DIR}/Donor.cpp)
    set_target_properties(${_donor} PROPERTIES AUTOMOC OFF)
    if(kind MATCHES "Widgets")
      target_link_libraries(${_donor} PRIVATE Qt6::Widgets)
    else()
      target_link_libraries(${_donor} PRIVATE Qt6::Core)
    endif()
    if(kind MATCHES "^Test")
      target_link_libraries(${_donor} PRIVATE GTest::gtest)
      target_compile_options(${_donor} PRIVATE ${TALVEX_TEST_OPTIMISATION})
    endif()
    target_precompile_headers(${_donor} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${TALVEX_PCH_DIR}/${kind}.h>)
  endif()
  target_precompile_headers(${target} REUSE_FROM ${_donor})
endfunction()

# AUTOMOC compiles a mocs_compilation.cpp for every target, empty where nothing needs moc, and with the
# target's precompiled header that empty compile still costs about 2 CPU seconds (loading the header). So
# where no source of the target, nor the header beside it, declares Q_OBJECT, Q_GADGET or Q_NAMESPACE, that
# file is compiled without the header. AUTOMOC stays on: a declaration added later is still moc'ed, only
# its compile is slower until the next configure.
function(talvex_light_moc target)
  get_target_property(_sources ${target} SOURCES)
  foreach(_source IN LISTS _sources)
    get_filename_component(_path ${_source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(_dir ${_path} DIRECTORY)
    get_filename_component(_stem ${_path} NAME_WLE)
    foreach(_file IN ITEMS ${_path} ${_dir}/${_stem}.h)
      if(EXISTS ${_file})
        file(STRINGS ${_file} _declared REGEX "Q_OBJECT|Q_GADGET|Q_NAMESPACE" LIMIT_COUNT 1)
        if(_declared)
          return()
        endif()
      endif()
    endforeach()
  endforeach()
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/mocs_compilation.cpp
                              PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()

# talvex_library(<name> [APP] LINK <libs...> [SEES <folders...>] [EXCLUDE <files...>]): a static library of
# every .cpp/.h in the current folder (but the EXCLUDE ones).
#
# APP: part of the application only (the UI, the Linux adapters, the composition root). A
# -DTALVEX_BUILD_APP=OFF build leaves it out, and with it every test that links it; the packages it links
# are looked for in the top CMakeLists.txt, with the application's.
#
# The layers are kept by the build: the library's include path is a view of src/ that holds only its own
# folder and the SEES folders (paths below src/, linked into the build tree), so an include of a layer it
# may not see fails to compile ("No such file or directory"). SEES ALL gives the whole of src/ (the
# composition root only). Libraries that link this one see its view too, so a library may link only
# libraries inside its own view (talvex_check_links stops the configure otherwise).
function(talvex_library name)
  cmake_parse_arguments(ARG "APP" "" "LINK;SEES;EXCLUDE" ${ARGN})
  if(ARG_APP AND NOT TALVEX_BUILD_APP)
    set_property(GLOBAL APPEND PROPERTY TALVEX_LEFT_OUT ${name})
    return()
  endif()
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(_excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM _sources ${CMAKE_CURRENT_SOURCE_DIR}/${_excluded})
  endforeach()
  add_library(${name} STATIC ${_sources})
  talvex_light_moc(${name})
  if(Qt6::Widgets IN_LIST ARG_LINK)
    talvex_precompile(${name} Widgets)
  else()
    talvex_precompile(${name} Core)
  endif()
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
  file(RELATIVE_PATH _folder ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES TALVEX_FOLDER "${_folder}" TALVEX_SEES "${ARG_SEES}"
                                           TALVEX_LINKS "${ARG_LINK}")
  set_property(GLOBAL APPEND PROPERTY TALVEX_LIBRARIES ${name})
endfunction()

# Stops the configure when a library links one of the project's libraries from a folder outside its view:
# the link would hand it that library's view, and so the layers it may not include.
function(talvex_check_links)
  get_property(_libraries GLOBAL PROPERTY TALVEX_LIBRARIES)
  foreach(_library IN LISTS _libraries)
    get_target_property(_sees ${_library} TALVEX_SEES)
    if("ALL" IN_LIST _sees)
      continue()
    endif()
    get_target_property(_own ${_library} TALVEX_FOLDER)
    get_target_property(_links ${_library} TALVEX_LINKS)
    foreach(_linked IN LISTS _links)
      if(NOT _linked IN_LIST _libraries)
        continue()
      endif()
      get_target_property(_folder ${_linked} TALVEX_FOLDER)
      set(_seen FALSE)
      foreach(_visible IN LISTS _sees _own)
        if(_folder STREQUAL _visible OR _folder MATCHES "^${_visible}/")
          set(_seen TRUE)
        endif()
      endforeach()
      if(NOT _seen)
        message(FATAL_ERROR "${_library} (src/${_own}) links ${_linked} (src/${_folder}), which its view does "
                            "not show: add that folder to its SEES if the layers allow it, else drop the link")
      endif()
    endforeach()
  endforeach()
endfunction()

# talvex_test(<name> LINK <libs...> [SESSION] [LABELS <labels...>]): a GoogleTest executable of every
# .cpp in the current folder, linked with the fakes and helpers of talvex_test_support (tests/support).
# SESSION tests run inside the headless desktop session (Xvfb, D-Bus, AT-SPI, keyring, PulseAudio) that
# the test-session fixture starts. WAYLAND tests run there too, joined to the headless sway of the
# wayland-session fixture (WAYLAND_DISPLAY, XDG_SESSION_TYPE=wayland; DISPLAY stays the desktop session's);
# they are skipped where sway cannot run.
#
# A test that links a library the build leaves out (an APP one in a -DTALVEX_BUILD_APP=OFF build) is left
# out with it: talvex_test then ends the calling CMakeLists.txt, so what follows it there (dependencies,
# definitions, more ctest entries of the same program) leaves with the test.
macro(talvex_test name)
  talvex_links_left_out(_talvex_test_left_out ${ARGN})
  if(_talvex_test_left_out)
    return()
  endif()
  talvex_add_test(${name} ${ARGN})
endmacro()

# Sets <out> to TRUE when the LINK list among the arguments names a library this build leaves out.
function(talvex_links_left_out out)
  cmake_parse_arguments(ARG "SESSION;WAYLAND" "TIMEOUT" "LINK;LABELS;EXTRA_SOURCES" ${ARGN})
  get_property(_left_out GLOBAL PROPERTY TALVEX_LEFT_OUT)
  set(_result FALSE)
  foreach(_linked IN LISTS ARG_LINK)
    if(_linked IN_LIST _left_out)
      set(_result TRUE)
    elseif(_linked MATCHES "^talvex_" AND NOT TARGET ${_linked})
      message(FATAL_ERROR "${CMAKE_CURRENT_LIST_FILE}: links ${_linked}, which no folder makes")
    endif()
  endforeach()
  set(${out} ${_result} PARENT_SCOPE)
endfunction()

function(talvex_add_test name)
  cmake_parse_arguments(ARG "SESSION;WAYLAND" "TIMEOUT" "LINK;LABELS;EXTRA_SOURCES" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # The two GoogleTest mains (tests/support/main) are compiled once for all the tests that name them.
  set(_kind Test)
  foreach(_main QtTestMain QtWidgetsTestMain)
    set(_main_source ${CMAKE_SOURCE_DIR}/tests/support/main/${_main}.cpp)
    if(_main_source IN_LIST ARG_EXTRA_SOURCES)
      list(REMOVE_ITEM ARG_EXTRA_SOURCES ${_main_source})
      if(NOT TARGET talvex_test_${_main})
        add_library(talvex_test_${_main} OBJECT ${_main_source})
        talvex_light_moc(talvex_test_${_main})
        target_link_libraries(talvex_test_${_main} PRIVATE GTest::gtest)
        target_compile_options(talvex_test_${_main} PRIVATE ${TALVEX_TEST_OPTIMISATION})
        if(_main STREQUAL "QtWidgetsTestMain")
          target_link_libraries(talvex_test_${_main} PRIVATE Qt6::Widgets)
          talvex_precompile(talvex_test_${_main} TestWidgets)
        else()
          target_link_libraries(talvex_test_${_main} PRIVATE Qt6::Core)
          talvex_precompile(talvex_test_${_main} Test)
        endif()
      endif()
      list(APPEND ARG_LINK talvex_test_${_main})
      if(_main STREQUAL "QtWidgetsTestMain")
        set(_kind TestWidgets)
      endif()
    endif()
  endforeach()
  if(Qt6::Widgets IN_LIST ARG_LINK)
    set(_kind TestWidgets)
  endif()
  add_executable(${name} ${_sources} ${ARG_EXTRA_SOURCES})
  talvex_light_moc(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} talvex_test_support GTest::gtest GTest::gmock)
  target_compile_options(${name} PRIVATE ${TALVEX_TEST_OPTIMISATION})
  talvex_precompile(${name} ${_kind})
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
