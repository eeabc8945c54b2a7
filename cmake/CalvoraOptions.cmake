# Compiler warnings and sanitizer flags shared by every target.
add_compile_options(-Wall -Wextra -Wpedantic)
# The sanitizer builds check the standard library's preconditions too, whatever their type.
if(CMAKE_BUILD_TYPE STREQUAL "Debug" OR CALVORA_SANITIZE)
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
endif()

# Debug information level, e.g. -g1 (line tables: enough for backtraces and sanitizer reports,
# and compiles in about two thirds of the time of the build type's full -g). Empty: the build
# type's own.
set(CALVORA_DEBUG_INFO "" CACHE STRING "Debug information flag replacing the build type's, e.g. -g1")
if(CALVORA_DEBUG_INFO)
  add_compile_options(${CALVORA_DEBUG_INFO})
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

if(CALVORA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(CALVORA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT CALVORA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "CALVORA_SANITIZE must be '', 'address' or 'thread'")
endif()

if(CALVORA_FUZZ)
  # Coverage feedback for the libraries the fuzz targets link.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
