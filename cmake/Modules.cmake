# One static library per src/ folder. Sources are picked up by glob so that
# adding a file to a module needs no build edit; CONFIGURE_DEPENDS re-runs the
# glob on every build.
set(CORVIDA_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wcast-align -Wunused -Woverloaded-virtual
    -Wimplicit-fallthrough -Werror
    # GCC 12 at -O2 reports std::optional members as "maybe uninitialized"
    # through inlined moves; the false positives stay visible as warnings.
    -Wno-error=maybe-uninitialized)

function(corvida_warnings target)
  target_compile_options(${target} PRIVATE ${CORVIDA_WARNINGS})
endfunction()

# corvida_module(<name> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
# Builds corvida_<name> from src/<name>/**/*.cc.
function(corvida_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  add_library(corvida_${name} STATIC ${srcs})
  target_include_directories(corvida_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(corvida_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  corvida_warnings(corvida_${name})
endfunction()

# corvida_test(<module> [DEPS <targets...>])
# Builds tests/unit/<module>/*_test.cc into one GoogleTest binary.
function(corvida_test module)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(NOT srcs)
    return()
  endif()
  set(target ${module}_test)
  add_executable(${target} ${srcs})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} corvida_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  corvida_warnings(${target})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

