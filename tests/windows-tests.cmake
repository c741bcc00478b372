# The Windows test executables: the suites that do not need Qt, libpng or giflib, each run whole
# under Wine as one ctest test (a Wine start per test case would take longer than the tests).
# What cannot run there is listed, with the reason, in windows-exclusions.txt: whole files that
# do not build for Windows, and test cases left out through a negative GoogleTest filter.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/windows-exclusions.txt exclusion_lines)
set(excluded_files "")
foreach(line ${exclusion_lines})
  if(line MATCHES "^[ \t]*(#|$)")
    continue()
  endif()
  if(NOT line MATCHES "^([a-z0-9_]+)[ \t]+([^ \t]+)[ \t]+-[ \t]+.+$")
    message(FATAL_ERROR "windows-exclusions.txt: every line is `<suite> <file or test pattern> - <reason>`: ${line}")
  endif()
  set(suite ${CMAKE_MATCH_1})
  set(what ${CMAKE_MATCH_2})
  if(what MATCHES "\\.cpp$")
    list(APPEND excluded_files ${CMAKE_CURRENT_SOURCE_DIR}/${suite}/${what})
  else()
    list(APPEND excluded_tests_${suite} ${what})
  endif()
endforeach()

function(velarix_tests folder)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  # A folder's windows/ holds the tests of what only the Windows build does.
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*_test.cpp ${folder}/windows/*_test.cpp)
  foreach(excluded ${excluded_files})
    list(REMOVE_ITEM sources ${excluded})
  endforeach()
  add_executable(${folder}_tests ${sources})
  target_link_libraries(${folder}_tests PRIVATE ${ARG_LINKS} GTest::gtest_main)
  set(filter "")
  if(excluded_tests_${folder})
    list(JOIN excluded_tests_${folder} ":" patterns)
    set(filter "--gtest_filter=-${patterns}")
  endif()
  # The emulator (Wine) comes from the toolchain file.
  add_test(NAME ${folder}_tests COMMAND ${folder}_tests ${filter})
  # Judged by what GoogleTest printed, not by the exit code alone: under Wine a program that
  # crashes may still end with 0 once the debugger has printed its backtrace.
  set_tests_properties(${folder}_tests PROPERTIES TIMEOUT 600
    PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] [0-9]+ tests?\\."
    FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\];Unhandled exception;Unhandled page fault")
endfunction()

velarix_tests(util LINKS velarix_test_support velarix_util)
velarix_tests(net LINKS velarix_test_support velarix_net)
velarix_tests(devices LINKS velarix_test_drivers)
velarix_tests(games LINKS velarix_test_games)
velarix_tests(effects LINKS velarix_test_games)
velarix_tests(sio LINKS velarix_test_support velarix_sio)
velarix_tests(server LINKS velarix_test_support velarix_server)
velarix_tests(app LINKS velarix_test_app velarix_test_drivers)
velarix_tests(e2e LINKS velarix_test_app velarix_test_games)
velarix_tests(ui_win32 LINKS velarix_test_app velarix_ui_win32)
velarix_tests(panel LINKS velarix_test_support velarix_panel)
target_sources(panel_tests PRIVATE panel/fake_source.cpp)
# Its Node checks start the machine's node in this folder (drive Z: under Wine).
target_compile_definitions(panel_tests PRIVATE VELARIX_PANEL_TEST_DIR="${VELARIX_TEST_ROOT}${CMAKE_CURRENT_SOURCE_DIR}/panel")
# These start the real program.
add_dependencies(e2e_tests velarix-connector)
add_dependencies(ui_win32_tests velarix-connector)
target_compile_definitions(e2e_tests PRIVATE VELARIX_VERSION="${PROJECT_VERSION}")
