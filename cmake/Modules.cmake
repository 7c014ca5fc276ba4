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
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
endfunction()
