# Precompiled header of the test programs: GoogleTest and GoogleMock, parsed once per build
# tree instead of once per test source. quorvi_test_pch compiles it and every test program
# reuses it, which needs the same compile options and definitions: both take the project's
# warnings and link the GoogleTest targets (whose definitions the header depends on).
# Asio and the JSON library are left out on purpose: in the Debug build with sanitizers their
# cost is in instantiation and code generation, not parsing, and a header of that size
# (about 200 MB) costs more to load in the many sources that use neither than it saves.
add_library(quorvi_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/precompiled/empty.cpp)
target_compile_options(quorvi_test_pch PRIVATE ${QUORVI_WARNINGS})
target_link_libraries(quorvi_test_pch PRIVATE GTest::gtest GTest::gmock)
target_precompile_headers(quorvi_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/precompiled/tests.h)

# quorvi_module(NAME SOURCES a.cpp b.cpp DEPS lib1 lib2)
# One static library per area of the common library, so that each area builds and is
# tested on its own; quorvi_common gathers them all.
function(quorvi_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QUORVI_WARNINGS})
  target_link_libraries(${name} PUBLIC ${M_DEPS})
endfunction()

# quorvi_test(NAME SOURCES a_test.cpp DEPS lib1 ...) — a GoogleTest program registered with ctest.
function(quorvi_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${QUORVI_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM quorvi_test_pch)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
endfunction()
