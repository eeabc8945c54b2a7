# calvora_add_test(<name> LABEL <unit|ui|e2e|fuzz|bench> SOURCES ... LIBS ... [QT] [TIMEOUT s]
#                  [RESOURCE_LOCK name])  e.g. calvora_game: the machine-wide telemetry memory and game process
# Every test process gets its own HOME, XDG_RUNTIME_DIR, XDG_DATA_HOME and program folder
# (set up by the test main), so CTest may run them in parallel.
include(GoogleTest)

# The test labels whose programs the default target builds; the programs of every label are
# also built by calvora_tests_<label> (e.g. calvora_tests_bench). A build that runs only some
# labels (CI's sanitizer builds run only unit) leaves the others out of its build time.
set(CALVORA_BUILD_TEST_LABELS "unit;ui;e2e;bench" CACHE STRING
    "Test labels (unit, ui, e2e, bench) whose programs 'all' builds")
# calvora_test_program(<target> <label>): the build rule above for one test program.
function(calvora_test_program target label)
  if(NOT label IN_LIST CALVORA_BUILD_TEST_LABELS)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  if(NOT TARGET calvora_tests_${label})
    add_custom_target(calvora_tests_${label})
  endif()
  add_dependencies(calvora_tests_${label} ${target})
endfunction()

# Optimisation of the test programs' own code, e.g. -O0 where compile time matters more than
# how fast a test's own lines run (the test command's builds): the product's libraries they test
# keep the build type's. Never for benchmarks. Empty: the build type's.
set(CALVORA_TEST_CODE_OPT "" CACHE STRING "Optimisation flag for the test programs' own code, e.g. -O0")

function(calvora_add_test name)
  cmake_parse_arguments(T "QT" "LABEL;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests-bin)
  calvora_test_program(${name} ${T_LABEL})
  if(CALVORA_TEST_CODE_OPT AND NOT T_LABEL STREQUAL "bench")
    target_compile_options(${name} PRIVATE ${CALVORA_TEST_CODE_OPT})
  endif()
  if(T_QT)
    target_link_libraries(${name} PRIVATE calvora_test_main_qt)
  else()
    target_link_libraries(${name} PRIVATE calvora_test_main)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  set(T_PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  if(T_RESOURCE_LOCK)
    list(APPEND T_PROPERTIES RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${T_PROPERTIES}
    ENVIRONMENT "CALVORA_BUILD_BIN=${CALVORA_OUTPUT_DIR};CALVORA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# calvora_add_benchmark(<name> SOURCES ... LIBS ... [ENVIRONMENT VAR=value ...]): a Google
# Benchmark program with its own main, one CTest entry labelled bench (run by hand).
function(calvora_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  calvora_test_program(${name} bench)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests-bin)
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark calvora_test_env)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS bench TIMEOUT 300
                       ENVIRONMENT "CALVORA_BUILD_BIN=${CALVORA_OUTPUT_DIR};${B_ENVIRONMENT}")
endfunction()

# calvora_add_fuzzer(<name> SOURCES ... LIBS ... [FLAGS -max_len=N ...] [DEPENDS target ...]):
# a libFuzzer target (clang, CALVORA_FUZZ=ON) with a CTest entry (label fuzz) that runs it for
# CALVORA_FUZZ_SECONDS on its seed corpus tests/fuzz/corpus/<name>. FLAGS are extra libFuzzer
# options (also used by scripts/fuzz.sh run, from <build>/fuzz-bin/<name>.flags); DEPENDS are
# targets the fuzzer loads at run time. Crashes found become regression inputs in that corpus
# folder and a unit test in the owning subsystem.
set(CALVORA_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs under CTest")
if(CALVORA_FUZZ)
  add_custom_target(calvora_fuzzers)  # builds only what fuzzing needs
endif()
function(calvora_add_fuzzer name)
  if(NOT CALVORA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS;FLAGS;DEPENDS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  add_dependencies(calvora_fuzzers ${name})
  if(F_DEPENDS)
    add_dependencies(${name} ${F_DEPENDS})
  endif()
  list(JOIN F_FLAGS " " flags)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz-bin/${name}.flags "${flags}\n")
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz/support)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-bin)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set(corpus ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
  set(work ${CMAKE_BINARY_DIR}/fuzz-work/${name})
  add_test(NAME fuzz.${name}
           COMMAND ${CMAKE_COMMAND} -E env HOME=${work}/home XDG_RUNTIME_DIR=${work}/run
                   XDG_DATA_HOME=${work}/home/.local/share
                   sh -c "mkdir -p '${work}/new' '${work}/home' '${work}/run' && chmod 700 '${work}/run' && exec \"$0\" -max_total_time=${CALVORA_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 ${flags} '${work}/new' '${corpus}'"
                   $<TARGET_FILE:${name}>)
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()
