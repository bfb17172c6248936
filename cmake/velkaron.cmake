# Shared build rules: every component folder calls velkaron_component(), which
# makes the library velkaron_<role> from the folder's sources, its tests from
# tests/*.cpp, and its fuzzers from fuzz/*.cpp.

include(CTest)

if(VELKARON_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
find_package(PkgConfig REQUIRED)

set(VELKARON_WARNINGS -Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 hides <expected> from clang unless the concepts level reads
  # as C++20's; clang 16 implements what that header needs.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
                      $<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>
                      $<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined>)
  # Asio looks for coroutines in clang only under their old experimental
  # header; clang 16 has the standard ones.
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()

if(VELKARON_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()
# Optimised builds use -O2 and no -march: a binary runs on any x86-64.
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g")
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g")

# velkaron_component(<role> [DEPS targets...] [TEST_DEPS targets...])
function(velkaron_component role)
  cmake_parse_arguments(ARG "SHARED" "" "DEPS;TEST_DEPS;EXTRA_SOURCES;DEFINITIONS" ${ARGN})
  set(target velkaron_${role})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/(tests|fuzz)/")
  list(APPEND sources ${ARG_EXTRA_SOURCES})
  if(sources)
    if(ARG_SHARED)
      add_library(${target} SHARED ${sources})
    else()
      add_library(${target} STATIC ${sources})
    endif()
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    target_compile_definitions(${target} PUBLIC ${ARG_DEFINITIONS})
    target_compile_options(${target} PRIVATE
                           $<$<COMPILE_LANGUAGE:CXX>:${VELKARON_WARNINGS}>)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    target_compile_definitions(${target} INTERFACE ${ARG_DEFINITIONS})
  endif()

  if(VELKARON_TESTS AND BUILD_TESTING)
    file(GLOB test_sources CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    # One test program per file, so a component's test files build and run
    # independently of each other.
    foreach(test_source IN LISTS test_sources)
      get_filename_component(stem ${test_source} NAME_WE)
      set(test_target ${role}_${stem})
      add_executable(${test_target} ${test_source})
      target_link_libraries(${test_target} PRIVATE ${target} ${ARG_TEST_DEPS}
                            GTest::gtest_main GTest::gmock)
      target_compile_options(${test_target} PRIVATE ${VELKARON_WARNINGS})
      target_compile_definitions(${test_target} PRIVATE
        VELKARON_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
      gtest_discover_tests(${test_target} DISCOVERY_TIMEOUT 120
                           PROPERTIES TIMEOUT 900)
    endforeach()
  endif()

  if(VELKARON_FUZZ)
    file(GLOB fuzz_sources CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cpp)
    foreach(fuzz_source IN LISTS fuzz_sources)
      get_filename_component(stem ${fuzz_source} NAME_WE)
      set(fuzzer fuzz_${role}_${stem})
      add_executable(${fuzzer} ${fuzz_source})
      target_link_libraries(${fuzzer} PRIVATE ${target})
      target_compile_options(${fuzzer} PRIVATE -fsanitize=fuzzer)
      target_link_options(${fuzzer} PRIVATE -fsanitize=fuzzer)
      set_target_properties(${fuzzer} PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzzers)
      # The seed corpus travels with the binary: fuzz/corpus/<stem>/.
      file(WRITE ${PROJECT_BINARY_DIR}/fuzzers/${fuzzer}.corpus
           "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${stem}\n")
    endforeach()
  endif()
endfunction()

# velkaron_embed(<out-var> <file> <symbol>): sets <out-var> to a generated
# source that holds the file's bytes as `extern const unsigned char <symbol>[]`
# and `extern const std::size_t <symbol>_size`; pass it as EXTRA_SOURCES.
function(velkaron_embed out_var file symbol)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${out} -DSYMBOL=${symbol}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
