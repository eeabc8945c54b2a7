# calvora_add_test(<name> LABEL <unit|ui|e2e|fuzz|bench> SOURCES ... LIBS ... [QT] [TIMEOUT s])
# Every test process gets its own HOME, XDG_RUNTIME_DIR, XDG_DATA_HOME and program folder
# (set up by the test main), so CTest may run them in parallel.
include(GoogleTest)
function(calvora_add_test name)
  cmake_parse_arguments(T "QT" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests-bin)
  if(T_QT)
    target_link_libraries(${name} PRIVATE calvora_test_main_qt)
  else()
    target_link_libraries(${name} PRIVATE calvora_test_main)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "CALVORA_BUILD_BIN=${CALVORA_OUTPUT_DIR};CALVORA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
