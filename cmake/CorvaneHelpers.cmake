# Adds every immediate sub-folder of DIR that has a CMakeLists.txt, in name order,
# so a new area needs no edit of the folder above it.
function(corvane_add_subfolders dir)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${dir} CONFIGURE_DEPENDS ${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(child IN_LIST ARG_EXCLUDE)
      continue()
    endif()
    if(IS_DIRECTORY ${dir}/${child} AND EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# Links each of the named targets that this tree defines (areas land one by one).
function(corvane_link_if_present target scope)
  foreach(dependency IN LISTS ARGN)
    if(TARGET ${dependency})
      target_link_libraries(${target} ${scope} ${dependency})
    endif()
  endforeach()
endfunction()

# corvane_add_gtest(NAME [RUN_SERIAL] SOURCES ... LIBS ...): one GoogleTest program, its
# tests registered with ctest one by one. RUN_SERIAL keeps its tests from running beside
# others (for the few that watch real time).
function(corvane_add_gtest name)
  cmake_parse_arguments(ARG "RUN_SERIAL" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # Line tables are all a failing test's backtrace needs; full debug information makes up
  # much of what the test programs cost to build, twice in CI.
  target_compile_options(${name} PRIVATE "$<$<CXX_COMPILER_ID:GNU,Clang>:-g1>")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(${name} PRIVATE
    CORVANE_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
    CORVANE_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  set(properties TIMEOUT 300)
  if(ARG_RUN_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
