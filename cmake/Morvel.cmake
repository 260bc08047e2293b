# Helpers every component folder uses, so that adding a folder never touches another.
#
#   morvel_library(<Component> SOURCES … [PUBLIC_LIBS …] [PRIVATE_LIBS …])
#     Static library Morvel::<Component>; public headers under include/.
#   morvel_test(<name> COMPONENT <Component> SOURCES … [LIBS …] [TSAN] [ALLOCATION_TRAP])
#     GoogleTest executable; every test carries the label <Component>.
#     TSAN also builds and runs it in the ThreadSanitizer configuration.
#   morvel_benchmark(<name> SOURCES … [LIBS …])      (bench/ only)
#   morvel_fuzzer(<name> SOURCES … CORPUS <dir> [DICT <file>] [LIBS …])  (fuzz/ only)

function(morvel_target_defaults target)
  target_compile_options(${target} PRIVATE ${MORVEL_WARNINGS})
endfunction()

function(morvel_library component)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  set(target morvel_${component})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                         PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
    morvel_target_defaults(${target})
    if(MORVEL_TSAN OR MORVEL_FUZZ)
      # Those configurations build only what their suites and fuzzers use.
      set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${target} INTERFACE ${ARG_PUBLIC_LIBS})
  endif()
  add_library(Morvel::${component} ALIAS ${target})
endfunction()

# A component's test support: the header-only helpers in
# <component folder>/testsupport/include/<Component>/Testing/, as the target
# Morvel::<name>TestSupport. Only suites, benchmarks and fuzzers link it,
# never a library or the plug-in.
function(morvel_test_support name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  set(target morvel_${name}TestSupport)
  add_library(${target} INTERFACE)
  target_include_directories(${target} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
  target_link_libraries(${target} INTERFACE ${ARG_LIBS})
  add_library(Morvel::${name}TestSupport ALIAS ${target})
endfunction()

function(morvel_test name)
  cmake_parse_arguments(ARG "TSAN;ALLOCATION_TRAP" "COMPONENT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_COMPONENT)
    message(FATAL_ERROR "morvel_test(${name}) needs COMPONENT")
  endif()
  if(MORVEL_TSAN AND NOT ARG_TSAN)
    return()
  endif()
  if(NOT MORVEL_BUILD_TESTS AND NOT MORVEL_TSAN)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} Morvel::Testing GTest::gtest GTest::gmock GTest::gtest_main)
  if(ARG_ALLOCATION_TRAP)
    target_link_libraries(${name} PRIVATE Morvel::AllocationTrap)
  endif()
  morvel_target_defaults(${name})
  # Discovered tests take a single label through PROPERTIES (a list loses its
  # separators on the way), so the tsan label comes from the directory.
  if(MORVEL_TSAN)
    set_property(DIRECTORY APPEND PROPERTY LABELS tsan)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    PROPERTIES LABELS "${ARG_COMPONENT}" ENVIRONMENT "MORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

function(morvel_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  morvel_target_defaults(${name})
  set_property(GLOBAL APPEND PROPERTY MORVEL_BENCHMARKS ${name})
endfunction()

function(morvel_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS;DICT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(dictionary "")
  if(ARG_DICT)
    set(dictionary "-dict='${ARG_DICT}'")
  endif()
  morvel_target_defaults(${name})
  set(work "${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus")
  add_test(NAME fuzz.${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
            sh -c "rm -rf '${work}' && mkdir -p '${work}' && \
                   '$<TARGET_FILE:${name}>' -max_total_time=${MORVEL_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 \
                   -print_final_stats=1 ${dictionary} '${work}' '${ARG_CORPUS}'")
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()
