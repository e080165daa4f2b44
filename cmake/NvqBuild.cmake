# Build conventions of the whole tree. Each library, deliverable and test folder
# is one short CMakeLists.txt that calls the functions below.

if(NVQ_SANITIZE)
  add_compile_options(-O1 -g -fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# ThreadSanitizer (scripts/tsan): a build folder of its own, never together with
# the address sanitizer.
if(NVQ_TSAN)
  if(NVQ_SANITIZE)
    message(FATAL_ERROR "NVQ_TSAN and NVQ_SANITIZE exclude each other")
  endif()
  add_compile_options(-O1 -g -fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# A fuzz build instruments every library for coverage and both sanitizers, so the
# fuzzer sees inside the code under test and undefined behaviour is a finding.
if(NVQ_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -g)
  add_link_options(-fsanitize=address,undefined)
endif()

# Warning flags for our own code only; third-party headers come in as system headers.
function(nvq_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(NVQ_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Sources of the current folder (or of the given subfolders). Backend files carry
# their platform in the stem (thing_linux.cpp, thing_fake.cpp, thing_sim.cpp); the
# build picks the Linux one (the simulated one in the simulation build), fakes go to
# tests.
function(nvq_glob_sources out)
  set(folders ${ARGN})
  if(NOT folders)
    set(folders .)
  endif()
  set(found)
  foreach(folder ${folders})
    file(GLOB here CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.c)
    list(APPEND found ${here})
  endforeach()
  list(FILTER found EXCLUDE REGEX "_(win|fake)\\.(cpp|c)$")
  # Simulated back ends (thing_sim.cpp) exist only in the simulation build, where
  # they take the place of the real back end (thing_linux.cpp) of the same stem.
  if(NVQ_SIMULATION)
    set(replaced)
    foreach(file ${found})
      if(file MATCHES "^(.*)_sim\\.(cpp|c)$")
        list(APPEND replaced "${CMAKE_MATCH_1}_linux.${CMAKE_MATCH_2}")
      endif()
    endforeach()
    if(replaced)
      list(REMOVE_ITEM found ${replaced})
    endif()
  else()
    list(FILTER found EXCLUDE REGEX "_sim\\.(cpp|c)$")
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# nvq_library(NAME [LIBS lib...] [SOURCES extra...] [FOLDERS subfolder...])
# One static library from every source file of the current folder, or of the
# listed subfolders when one library is kept in several folders.
function(nvq_library name)
  cmake_parse_arguments(A "" "" "LIBS;SOURCES;FOLDERS" ${ARGN})
  nvq_glob_sources(srcs ${A_FOLDERS})
  add_library(${name} STATIC ${srcs} ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_LIBS})
  nvq_warnings(${name})
endfunction()

# nvq_executable(NAME SOURCES src... [LIBS lib...])
# A deliverable program; it is listed in the build's deliverables.txt.
function(nvq_executable name)
  cmake_parse_arguments(A "" "" "LIBS;SOURCES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  nvq_warnings(${name})
  set_property(GLOBAL APPEND PROPERTY NVQ_DELIVERABLES ${name})
endfunction()

# A case program's sources compile NVQ_TEST_UNITY_BATCH to a unit: each source spends most of
# its compile parsing the same headers (GoogleTest's alone about two seconds), so a batch
# parses them once. Helpers a source keeps to itself must therefore have names of their own.
function(nvq_batched target)
  if(NVQ_TEST_UNITY_BATCH GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${NVQ_TEST_UNITY_BATCH})
  endif()
endfunction()

# nvq_tests(NAME [LIBS lib...] [LOCK resource] [PROCESSES n] [WAITS]): one GoogleTest binary
# from every source file of the current folder; each case is registered with ctest. LOCK names
# a machine-wide resource (a process name, say) that the cases must not share with other tests
# holding it. PROCESSES tells ctest how many busy processes a case runs (the program under
# test and its peers), so that a parallel run does not start more than the machine holds.
# WAITS labels the cases "waits": measured, they spend most of their time waiting (on a
# simulated device's or a peer's real time, on a time-out), so scripts/test runs them
# several to a processor.
function(nvq_tests name)
  cmake_parse_arguments(A "WAITS" "LOCK;PROCESSES" "LIBS" ${ARGN})
  nvq_glob_sources(srcs)
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${A_LIBS} nvq_testsupport GTest::gmock GTest::gtest_main)
  nvq_warnings(${name})
  nvq_batched(${name})
  set(props ENVIRONMENT "NVQ_TEST_BUILD_DIR=${PROJECT_BINARY_DIR}")
  if(A_LOCK)
    list(APPEND props RESOURCE_LOCK ${A_LOCK})
  endif()
  if(A_PROCESSES)
    list(APPEND props PROCESSORS ${A_PROCESSES})
  endif()
  if(A_WAITS)
    list(APPEND props LABELS waits)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# nvq_namespace_tests(NAME [LIBS lib...] [LOCK resource] [WAITS]): as nvq_tests, but every case runs through
# the launcher of tests/support (nvq_namespace_run) in its own network and IPC
# namespaces: loopback up with 127.0.0.2/32 and 127.0.0.3/32 added (two test hosts
# that arrive from their own addresses), POSIX queues limited to 32 messages. Where the namespaces
# are refused (not root) ctest reports each case skipped with the reason. Each case counts
# as two processes for ctest: the unit under test and its peers run beside each other.
function(nvq_namespace_tests name)
  cmake_parse_arguments(A "WAITS" "LOCK" "LIBS" ${ARGN})
  # One label: test discovery writes a list property's items as separate words. ctest's
  # -L and -LE take regular expressions, so "namespace" and "waits" both select it.
  set(label namespace)
  if(A_WAITS)
    set(label namespace-waits)
  endif()
  nvq_glob_sources(srcs)
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${A_LIBS} nvq_testsupport GTest::gmock GTest::gtest_main)
  nvq_warnings(${name})
  nvq_batched(${name})
  add_dependencies(${name} nvq_namespace_run)
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
                        ${PROJECT_BINARY_DIR}/tests/support/nvq_namespace_run)
  set(props ENVIRONMENT "NVQ_TEST_BUILD_DIR=${PROJECT_BINARY_DIR}" SKIP_RETURN_CODE 77 LABELS ${label} PROCESSORS 2)
  # The network and IPC namespaces do not hide processes: a process name stays machine-wide.
  if(A_LOCK)
    list(APPEND props RESOURCE_LOCK ${A_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# nvq_fuzzer(NAME SOURCES src... LIBS lib...): a libFuzzer target in tests/fuzz, its
# seeds in tests/fuzz/seeds/NAME. With NVQ_FUZZ (clang, scripts/fuzz) it is the fuzzer.
# In the sanitizer build (NVQ_SANITIZE) the same sources are linked with the seed
# replay driver (tests/fuzz/replay), and the seeds replay as the ctest test
# FuzzSeeds.NAME: a target that stops building or a seed that fails is noticed there.
function(nvq_fuzzer name)
  cmake_parse_arguments(A "" "" "LIBS;SOURCES" ${ARGN})
  if(NVQ_FUZZ)
    add_executable(${name} ${A_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -g)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${A_LIBS})
  elseif(NVQ_SANITIZE)
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE nvq_fuzz_replay ${A_LIBS})
    nvq_warnings(${name})
    add_test(NAME FuzzSeeds.${name} COMMAND ${name} ${PROJECT_SOURCE_DIR}/tests/fuzz/seeds/${name})
  else()
    return()
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
endfunction()

# Writes <build>/deliverables.txt: one "name path" line per deliverable, and the target
# `deliverables` that builds them all and nothing else (scripts/run).
function(nvq_write_deliverables)
  get_property(names GLOBAL PROPERTY NVQ_DELIVERABLES)
  set(lines "")
  foreach(n IN LISTS names)
    string(APPEND lines "${n} $<TARGET_FILE:${n}>\n")
  endforeach()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/deliverables.txt CONTENT "${lines}")
  add_custom_target(deliverables)
  if(names)
    add_dependencies(deliverables ${names})
  endif()
endfunction()

# Scanner programs. The simulation build lets settings redirect device paths and
# relax real-time scheduling; release builds leave it off, so a production
# program always opens the literal devices at real-time priorities.
option(NVQ_SIMULATION "Build the scanner programs for simulation (device overrides, simulators)" OFF)
if(NVQ_SIMULATION)
  add_compile_definitions(NVQ_SIMULATION=1)
else()
  add_compile_definitions(NVQ_SIMULATION=0)
endif()

# nvq_simulator(NAME SOURCES src... [LIBS lib...]): a device simulator in sim/<name>,
# built only in the simulation build and never listed as a deliverable.
function(nvq_simulator name)
  if(NOT NVQ_SIMULATION)
    return()
  endif()
  cmake_parse_arguments(A "" "" "LIBS;SOURCES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  nvq_warnings(${name})
endfunction()

# nvq_benchmark(NAME SOURCES src... [LIBS lib...]): a program that measures and
# prints, registered with ctest under the label "benchmark" (scripts/test leaves
# it out; run it with `ctest -L benchmark`).
function(nvq_benchmark name)
  cmake_parse_arguments(A "" "" "LIBS;SOURCES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  nvq_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
  # Programs built on the benchmark library also leave their figures as JSON, which
  # scripts/bench reads to print each comparison as a ratio to its peer.
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/bench-results)
  set_tests_properties(${name} PROPERTIES LABELS benchmark ENVIRONMENT
                       "BENCHMARK_OUT=${PROJECT_BINARY_DIR}/bench-results/${name}.json;BENCHMARK_OUT_FORMAT=json")
endfunction()

# nvq_simulator_module(NAME OUTPUT_DIR dir OUTPUT_NAME file SOURCES src... [DEFINES def...]):
# a shared library loaded at run time in place of a device's driver (sim/<name>), built
# for the tests and the demo (with the tests or in the simulation build), never a
# deliverable and never linked into one. It is self-contained: no library of the tree.
function(nvq_simulator_module name)
  if(NOT NVQ_SIMULATION AND NOT NVQ_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "OUTPUT_DIR;OUTPUT_NAME" "SOURCES;DEFINES" ${ARGN})
  add_library(${name} MODULE ${A_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${A_OUTPUT_NAME}
                        LIBRARY_OUTPUT_DIRECTORY ${A_OUTPUT_DIR} CXX_VISIBILITY_PRESET hidden)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE ${A_DEFINES})
  # No GNU-unique symbols: they would pin the library, and unloading it is part of the test.
  target_compile_options(${name} PRIVATE -fno-gnu-unique)
  target_link_libraries(${name} PRIVATE pthread)
  nvq_warnings(${name})
endfunction()
