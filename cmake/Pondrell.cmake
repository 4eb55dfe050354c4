# Build helpers shared by every area. An area's CMakeLists.txt names its sources and
# the areas it depends on; nothing else needs to be listed anywhere.

set(PONDRELL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Wunused -Woverloaded-virtual -Wimplicit-fallthrough)

function(pondrell_apply_options target)
  target_compile_options(${target} PRIVATE ${PONDRELL_WARNINGS})
  if(PONDRELL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(PONDRELL_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${PONDRELL_SANITIZE} -fno-omit-frame-pointer
                           -fno-sanitize-recover=all)
    target_link_options(${target} PRIVATE -fsanitize=${PONDRELL_SANITIZE})
  endif()
endfunction()

# Adds every direct child folder of DIR that has a CMakeLists.txt, in name order, so a
# new area needs no edit of a shared build file.
function(pondrell_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir}
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# pondrell_library(NAME SOURCES ... DEPS ... [PRIVATE_DEPS ...])
# One static library per area; headers are included as "Area/Header.h" from Source/.
function(pondrell_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/Source)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads PRIVATE ${ARG_PRIVATE_DEPS})
  pondrell_apply_options(${name})
endfunction()

# pondrell_program(NAME SOURCES ... DEPS ...)
function(pondrell_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
  pondrell_apply_options(${name})
endfunction()

# pondrell_test(NAME SOURCES ... DEPS ... [LABELS ...])
# A GoogleTest program; every test case becomes one ctest entry.
function(pondrell_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/Tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  pondrell_apply_options(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS "${ARG_LABELS}")
endfunction()

# pondrell_benchmark(NAME SOURCES ... DEPS ...)
# ctest runs each benchmark once with a tiny minimum time as a smoke test; the figures
# come from running the program by hand.
function(pondrell_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/Tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark_main Threads::Threads)
  pondrell_apply_options(${name})
  add_test(NAME ${name} COMMAND ${name} --benchmark_min_time=0.001)
  set_tests_properties(${name} PROPERTIES LABELS benchmark TIMEOUT 300)
endfunction()
