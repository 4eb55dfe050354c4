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
  if(PONDRELL_FUZZ)
    # Coverage for libFuzzer in every library a fuzz target links.
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  # The tests' own code (e.g. -O0 where the program's is optimised: it runs little, and compiling
  # it takes as long as the program's).
  if(PONDRELL_TEST_CODE_OPTIONS AND CMAKE_CURRENT_SOURCE_DIR MATCHES "^${PROJECT_SOURCE_DIR}/Tests(/|$)")
    target_compile_options(${target} PRIVATE ${PONDRELL_TEST_CODE_OPTIONS})
  endif()
endfunction()

# The test programs' one precompiled header, in the executable PondrellTestPch that owns it.
# Every test program reuses it, so every one is compiled with the same options: the tests'
# own, and -fPIC, which the Qt libraries ask of the programs that use them.
function(pondrell_test_pch)
  add_executable(PondrellTestPch ${PROJECT_SOURCE_DIR}/Tests/Support/Pch/PchHost.cpp)
  target_link_libraries(PondrellTestPch PRIVATE GTest::gmock GTest::gtest Threads::Threads)
  target_precompile_headers(PondrellTestPch PRIVATE ${PROJECT_SOURCE_DIR}/Tests/Support/Pch/TestPch.h)
  pondrell_apply_options(PondrellTestPch)
  target_compile_options(PondrellTestPch PRIVATE ${PONDRELL_TEST_CODE_OPTIONS} -fPIC)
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

# ctest's slots per core: scripts/test runs three tests per core, since most wait far more than
# they compute. A test that keeps cores busy takes their share of the slots (BUSY below), so no
# more of them run at once than the cores can carry.
set(PONDRELL_SLOTS_PER_CORE 3)

# pondrell_test(NAME SOURCES ... DEPS ... [LABELS ...] [BUSY <cores>] [PROPERTIES ...])
# A GoogleTest program; every test case becomes one ctest entry. PROPERTIES are further
# ctest properties of every entry (name value pairs). BUSY: the cores its tests keep busy (they
# start instances of the program, servers and peers; two instances probing their encoders at
# once take two).
function(pondrell_test name)
  cmake_parse_arguments(ARG "" "BUSY" "SOURCES;DEPS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/Tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  pondrell_apply_options(${name})
  if(PONDRELL_PCH)
    target_compile_options(${name} PRIVATE -fPIC)
    target_precompile_headers(${name} REUSE_FROM PondrellTestPch)
  endif()
  # A checkout without timings of an earlier run starts tests by this cost, highest first: the
  # long ones first, so none is left to run alone at the end. Those that run alone come first,
  # then the chain of those that hold a lock, then the others in simulated hosts.
  set(cost 0)
  if("RUN_SERIAL" IN_LIST ARG_PROPERTIES)
    set(cost 3000)
  elseif("RESOURCE_LOCK" IN_LIST ARG_PROPERTIES)
    set(cost 2000)
  elseif("netns" IN_LIST ARG_LABELS)
    set(cost 1000)
  endif()
  # An empty LABELS value vanishes from the list, and LABELS would then swallow the next
  # property's name: pass it only when there are labels.
  set(labels "")
  if(ARG_LABELS)
    set(labels LABELS "${ARG_LABELS}")
  endif()
  set(processors "")
  if(ARG_BUSY)
    math(EXPR slots "${ARG_BUSY} * ${PONDRELL_SLOTS_PER_CORE}")
    set(processors PROCESSORS ${slots})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 COST ${cost} ${labels} ${processors} ${ARG_PROPERTIES})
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

# pondrell_fuzzer(NAME SOURCES ... DEPS ... CORPUS <folder> [RUNS <count>])
# SOURCES define LLVMFuzzerTestOneInput. Every build gets <NAME>Replay, which ctest runs over
# the stored corpus (also under the sanitizers). With clang, <NAME> is a libFuzzer program
# too; ctest runs it for a bounded number of inputs under the label "fuzz": RUNS of them
# (default PONDRELL_FUZZ_RUNS), fewer for a target whose every input starts threads.
add_custom_target(fuzzers)
set(PONDRELL_FUZZ_RUNS 20000 CACHE STRING "Inputs each libFuzzer target tries under ctest")
function(pondrell_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS;RUNS" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_RUNS)
    set(ARG_RUNS ${PONDRELL_FUZZ_RUNS})
  endif()
  add_executable(${name}Replay ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/Tests/Fuzz/ReplayMain.cpp)
  target_include_directories(${name}Replay PRIVATE ${PROJECT_SOURCE_DIR}/Tests)
  target_link_libraries(${name}Replay PRIVATE ${ARG_DEPS} Threads::Threads)
  pondrell_apply_options(${name}Replay)
  add_test(NAME ${name}Replay COMMAND ${name}Replay ${ARG_CORPUS})
  set_tests_properties(${name}Replay PROPERTIES LABELS fuzz-replay TIMEOUT 300)
  add_dependencies(fuzzers ${name}Replay)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/Tests)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    pondrell_apply_options(${name})
    # A scratch copy of the corpus: libFuzzer adds what it finds to its first folder.
    add_test(NAME ${name}
             COMMAND ${CMAKE_COMMAND} -E env sh -c
                     "rm -rf \"$0\" && mkdir -p \"$0\" && cp -r \"$1\"/. \"$0\"/ && \"$2\" -runs=${ARG_RUNS} -max_len=65536 \"$0\""
                     ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus ${ARG_CORPUS} $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
    add_dependencies(fuzzers ${name})
  endif()
endfunction()

# The installed programs share one folder under the prefix (the helper trusts only the
# PondrellScreen beside it; the service starts the helper beside it).
set(PONDRELL_PROGRAM_FOLDER lib/PondrellScreen)
