# vl_package(<name> [DEPS <targets>...] [TEST_DEPS <targets>...] [TEST_LABELS <labels>...])
#
# Declares one package of the project from the folder it is called in: the library
# `vl_<name>` from every *.cpp that is not a test or fuzz target, and, when the folder
# has *_test.cpp files, the test program `<name>_test` registered with ctest (one ctest
# entry per GoogleTest case). Test support shared with other packages' tests (fakes,
# fixtures) sits in *_testing.cpp / *_testing.h: those sources make `vl_<name>_testing`,
# which the package's own test program links and others list in TEST_DEPS, so no fake
# reaches the program. Headers are included as "<folder>/<file>.h" relative to
# the repository root (for example "desktop/internal/statedb/db.h" or "base/error.h").
function(vl_package name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;TEST_LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_srcs)
  set(test_srcs)
  set(testing_srcs)
  foreach(src IN LISTS srcs)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_srcs ${src})
    elseif(src MATCHES "_testing\\.cpp$")
      list(APPEND testing_srcs ${src})
    elseif(NOT src MATCHES "_fuzz\\.cpp$")
      list(APPEND lib_srcs ${src})
    endif()
  endforeach()
  if(lib_srcs)
    add_library(vl_${name} STATIC ${lib_srcs})
    target_include_directories(vl_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(vl_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(vl_${name} INTERFACE)
    target_include_directories(vl_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(vl_${name} INTERFACE ${ARG_DEPS})
  endif()
  if(testing_srcs)
    add_library(vl_${name}_testing STATIC ${testing_srcs})
    target_link_libraries(vl_${name}_testing PUBLIC vl_${name})
  endif()
  if(test_srcs)
    add_executable(${name}_test ${test_srcs})
    target_link_libraries(${name}_test PRIVATE vl_${name} vl_testing ${ARG_TEST_DEPS} GTest::gmock_main)
    if(testing_srcs)
      target_link_libraries(${name}_test PRIVATE vl_${name}_testing)
    endif()
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${ARG_TEST_LABELS}")
  endif()
endfunction()

# vl_fuzz(<name> <source> DEPS <targets>...): a libFuzzer target, built with VL_FUZZ=ON.
function(vl_fuzz name src)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(VL_FUZZ)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  endif()
endfunction()

include(GoogleTest)

# vl_embed(<target> NAMESPACE <ns> NAME <symbol> FILE <path>)
#
# Compiles the bytes of <path> into <target> as `const std::string_view <ns>::<symbol>`.
# Declare it where it is used: `namespace <ns> { extern const std::string_view <symbol>; }`.
function(vl_embed target)
  cmake_parse_arguments(ARG "" "NAMESPACE;NAME;FILE" "" ${ARGN})
  get_filename_component(src ${ARG_FILE} ABSOLUTE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
  file(READ ${src} hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${ARG_NAME}.cpp)
  file(CONFIGURE OUTPUT ${out} CONTENT "// Generated from ${ARG_FILE}; do not edit.
#include <string_view>
namespace ${ARG_NAMESPACE} {
namespace {
const unsigned char kData[] = {${bytes} 0};
}  // namespace
extern const std::string_view ${ARG_NAME};
const std::string_view ${ARG_NAME}(reinterpret_cast<const char*>(kData), ${size});
}  // namespace ${ARG_NAMESPACE}
")
  target_sources(${target} PRIVATE ${out})
endfunction()
