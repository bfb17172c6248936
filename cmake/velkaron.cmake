# Shared build rules: every component folder calls velkaron_component(), which
# makes the library velkaron_<role> from the folder's sources, one test
# program <role>_tests from tests/*.cpp, and one fuzzing program from
# fuzz/*.cpp, run under each target's name.

include(CTest)

if(VELKARON_TESTS)
  find_package(GTest REQUIRED)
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
  # clang 16 may keep a thread_local's address across a co_await, and a
  # coroutine resumed on another thread then uses the first thread's
  # variable: Asio's per-thread frame cache double-frees. Asio's
  # pthread-key form is an opaque call, which the compiler cannot cache.
  add_compile_definitions(ASIO_DISABLE_THREAD_KEYWORD_EXTENSION=1)
  # lld links the sanitized test programs and fuzzers several times faster
  # than GNU ld; clang 16 takes its own version's.
  find_program(VELKARON_LLD NAMES ld.lld-16 ld.lld)
  if(VELKARON_LLD)
    add_link_options(--ld-path=${VELKARON_LLD})
  endif()
endif()

if(VELKARON_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# ThreadSanitizer: a tree of its own, since it cannot share a program with
# AddressSanitizer. Reports stop the test; scripts/tsan.supp names what is
# understood and outside our code.
if(VELKARON_TSAN)
  if(VELKARON_SANITIZE OR VELKARON_FUZZ)
    message(FATAL_ERROR "VELKARON_TSAN goes in a tree of its own, without VELKARON_SANITIZE or VELKARON_FUZZ")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(VELKARON_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VELKARON_FUZZ needs clang (libFuzzer)")
endif()

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()
# Optimised builds use -O2 and no -march: a binary runs on any x86-64.
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g")
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g")
# The sanitizer tree: light optimisation, line tables for the reports (full
# debug information would double its compile and link time), asserts on.
set(CMAKE_CXX_FLAGS_CHECK "-O1 -g1")
set(CMAKE_C_FLAGS_CHECK "-O1 -g1")

# Only the test files listed here (paths from the repository's root) are
# built; empty builds them all. The optimised tree uses it to build just the
# tests that only it runs.
set(VELKARON_TEST_FILES "" CACHE STRING
    "Build only these test files (paths from the source root); empty: all")

# Unity builds: a component that says UNITY compiles its library's sources
# VELKARON_UNITY_BATCH at a time as one translation unit, so the heavy
# headers (Asio, the standard library) are read and their templates made once
# per batch instead of once per file. The sources of such a component must
# not share file-local names. The batch files include the sources by paths
# relative to the build folder, so the compiler cache's keys are the same in
# every clone. Measured on the daemon's sources: 32 in one batch compile in
# a little over half the time of four batches of eight; 64 in one batch in
# 80 % of two batches of 32 (g++ -O2 99 s against 123 s, clang with the
# sanitizers 85 s against 112 s), in up to 5.3 GB; 128 saved a little more
# but took 7.7 GB.
option(VELKARON_UNITY "Compile the libraries that allow it in batches" ON)
set(VELKARON_UNITY_BATCH 64 CACHE STRING "Most sources in one unity batch")

function(velkaron_unity_sources out_var target)
  set(out "")
  set(parts "")
  foreach(source IN LISTS ARGN)
    string(FIND "${source}" "${CMAKE_CURRENT_SOURCE_DIR}/" at)
    if(source MATCHES "\\.cpp$" AND at EQUAL 0)
      file(RELATIVE_PATH relative ${CMAKE_CURRENT_BINARY_DIR} ${source})
      list(APPEND parts "#include \"${relative}\"\n")
    else()
      list(APPEND out ${source})
    endif()
  endforeach()
  velkaron_unity_write(batches ${target} ${parts})
  set(${out_var} ${out} ${batches} PARENT_SCOPE)
endfunction()

# Writes the parts (each the text that brings in one source) into batch
# files <target>_unity_<n>.cpp of at most VELKARON_UNITY_BATCH parts, as few
# as that allows and evenly filled (a small last batch would pay the headers
# for little), and sets out_var to their paths.
function(velkaron_unity_write out_var target)
  set(out "")
  set(parts ${ARGN})
  list(LENGTH parts total)
  if(total EQUAL 0)
    set(${out_var} "" PARENT_SCOPE)
    return()
  endif()
  math(EXPR batches "(${total} + ${VELKARON_UNITY_BATCH} - 1) / ${VELKARON_UNITY_BATCH}")
  math(EXPR per "(${total} + ${batches} - 1) / ${batches}")
  set(content "")
  set(count 0)
  set(index 0)
  set(left ${total})
  foreach(part IN LISTS parts)
    string(APPEND content "${part}")
    math(EXPR count "${count} + 1")
    math(EXPR left "${left} - 1")
    if(count EQUAL per OR left EQUAL 0)
      set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity_${index}.cpp)
      file(CONFIGURE OUTPUT ${file} CONTENT "${content}" @ONLY)
      list(APPEND out ${file})
      math(EXPR index "${index} + 1")
      set(content "")
      set(count 0)
    endif()
  endforeach()
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()

# A batch of 64 of the daemon's sources takes up to 4.6 GB to compile (clang
# with the sanitizers, the daemon's at -O0; 1.7 GB at -O2), so no more of
# them run at once than the memory holds at 6 GB each; other compile jobs
# and links are not held back.
# A build that knows its batches to be smaller may set VELKARON_BATCH_JOBS.
cmake_host_system_information(RESULT VELKARON_MEMORY_MIB QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR batch_jobs "${VELKARON_MEMORY_MIB} / 6144")
if(batch_jobs LESS 1)
  set(batch_jobs 1)
endif()
set(VELKARON_BATCH_JOBS ${batch_jobs} CACHE STRING "Most unity batches compiled at once")
set_property(GLOBAL APPEND PROPERTY JOB_POOLS velkaron_batches=${VELKARON_BATCH_JOBS})

# A target whose sources are batches compiles them in the batch jobs' pool,
# without the warnings g++ gives only on batches: it takes an included
# source for a header and warns that its coroutine frames hold file-local
# types, and in a large batch it inlines Asio's frame allocator far enough to
# pair the aligned_alloc inside it with the frame's own operator delete,
# which does free it.
function(velkaron_batched target)
  set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE velkaron_batches)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE
                           $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>
                           $<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
  endif()
endfunction()

# velkaron_component(<role> [SHARED] [UNITY] [UNITY_TESTS] [DEPS targets...]
#                    [TEST_DEPS targets...] [EXTRA_SOURCES files...]
#                    [EXCLUDE_SOURCES files...] [DEFINITIONS defs...])
# EXCLUDE_SOURCES (paths from the component's folder) are sources of the
# folder that another target compiles.
function(velkaron_component role)
  cmake_parse_arguments(ARG "SHARED;UNITY;UNITY_TESTS" ""
                        "DEPS;TEST_DEPS;EXTRA_SOURCES;EXCLUDE_SOURCES;DEFINITIONS" ${ARGN})
  set(target velkaron_${role})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/(tests|fuzz)/")
  foreach(file IN LISTS ARG_EXCLUDE_SOURCES)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  endforeach()
  list(APPEND sources ${ARG_EXTRA_SOURCES})
  set(unity OFF)
  if(VELKARON_UNITY AND ARG_UNITY AND sources)
    set(unity ON)
    velkaron_unity_sources(sources ${target} ${sources})
  endif()
  if(sources)
    set(kind STATIC)
    if(ARG_SHARED)
      set(kind SHARED)
    endif()
    add_library(${target} ${kind} ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    target_compile_definitions(${target} PUBLIC ${ARG_DEFINITIONS})
    target_compile_options(${target} PRIVATE
                           $<$<COMPILE_LANGUAGE:CXX>:${VELKARON_WARNINGS}>)
    if(unity)
      velkaron_batched(${target})
    endif()
    velkaron_fuzz_instrument(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    target_compile_definitions(${target} INTERFACE ${ARG_DEFINITIONS})
  endif()

  if(VELKARON_TESTS AND BUILD_TESTING)
    velkaron_component_tests(${role} ${target} "${ARG_TEST_DEPS}" ${ARG_UNITY_TESTS})
  endif()

  if(VELKARON_FUZZ)
    file(GLOB fuzz_sources CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cpp)
    if(fuzz_sources)
      velkaron_fuzz_program(${role} ${target} ${fuzz_sources})
    endif()
  endif()
endfunction()

# A component's fuzz targets, fuzz/<stem>.cpp, link into one program,
# fuzz_programs/fuzz_<role> (a link of the sanitized libraries costs seconds,
# once a program), which runs the target its name says: fuzzers/
# fuzz_<role>_<stem> is a link to it, beside its seed corpus's name.
function(velkaron_fuzz_program role target)
  set(program fuzz_${role})
  set(table ${CMAKE_CURRENT_BINARY_DIR}/${program}_targets.cpp)
  set(declarations "")
  set(entries "")
  set(batched "")
  foreach(fuzz_source IN LISTS ARGN)
    get_filename_component(stem ${fuzz_source} NAME_WE)
    set(fuzzer fuzz_${role}_${stem})
    if(VELKARON_UNITY)
      # In a batch each target's entry point gets its name around its include.
      file(RELATIVE_PATH relative ${CMAKE_CURRENT_BINARY_DIR} ${fuzz_source})
      list(APPEND batched
        "#define LLVMFuzzerTestOneInput ${fuzzer}_one\n#include \"${relative}\"\n#undef LLVMFuzzerTestOneInput\n")
    else()
      set_source_files_properties(${fuzz_source} PROPERTIES
        COMPILE_DEFINITIONS LLVMFuzzerTestOneInput=${fuzzer}_one)
    endif()
    string(APPEND declarations
      "extern \"C\" int ${fuzzer}_one(const std::uint8_t* data, std::size_t size);\n")
    string(APPEND entries "    {\"${fuzzer}\", ${fuzzer}_one},\n")
    file(WRITE ${PROJECT_BINARY_DIR}/fuzzers/${fuzzer}.corpus
         "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${stem}\n")
    file(CREATE_LINK ../fuzz_programs/${program}
         ${PROJECT_BINARY_DIR}/fuzzers/${fuzzer} SYMBOLIC)
  endforeach()
  file(CONFIGURE OUTPUT ${table} CONTENT [==[
// The fuzz targets of one program; the name it runs under picks one.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

@declarations@
namespace {

struct Target {
    const char* name;
    int (*one)(const std::uint8_t*, std::size_t);
};

constexpr Target targets[] = {
@entries@};

int (*chosen)(const std::uint8_t*, std::size_t) = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    const char* self = *argc > 0 ? (*argv)[0] : "";
    const char* slash = std::strrchr(self, '/');
    const char* name = slash ? slash + 1 : self;
    for (const Target& t : targets) {
        if (std::strcmp(t.name, name) == 0) chosen = t.one;
    }
    if (!chosen) {
        std::fprintf(stderr, "%s: run this program under one of its targets' names.\n", name);
        std::exit(2);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return chosen(data, size); }
]==] @ONLY)
  set(sources ${ARGN})
  if(VELKARON_UNITY)
    # The targets compile in batches, like the libraries, so the headers
    # they share are read once a batch; their file-local names must not meet.
    velkaron_unity_write(sources ${program} ${batched})
  endif()
  add_executable(${program} ${sources} ${table})
  if(VELKARON_UNITY)
    velkaron_batched(${program})
  endif()
  target_link_libraries(${program} PRIVATE ${target})
  target_compile_options(${program} PRIVATE -fsanitize=fuzzer)
  target_link_options(${program} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${program} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz_programs)
endfunction()

# In a fuzzing tree a library carries libFuzzer's coverage hooks, so the
# fuzzers see into it; its sanitizer runtime answers the hooks with no-ops in
# the test programs, which link without libFuzzer.
function(velkaron_fuzz_instrument target)
  if(VELKARON_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# All test files of a component form one program, <role>_tests: a link of
# sanitized static libraries costs seconds, and CTest runs it once a suite.
# A file that changes the whole program (it replaces the allocation
# functions, say) is named in VELKARON_TESTS_ALONE (paths from the component's
# folder), set before velkaron_component(), and becomes a program of its own,
# <role>_<stem>. A file named in VELKARON_TESTS_OPTIMISED is
# compiled at -O1 in the sanitizer tree, where test code is otherwise -O0.
function(velkaron_component_tests role target test_deps unity_tests)
  file(GLOB test_sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(VELKARON_TEST_FILES)
    set(kept "")
    foreach(file IN LISTS VELKARON_TEST_FILES)
      if(${PROJECT_SOURCE_DIR}/${file} IN_LIST test_sources)
        list(APPEND kept ${PROJECT_SOURCE_DIR}/${file})
      endif()
    endforeach()
    set(test_sources ${kept})
  endif()
  set(alone "")
  foreach(file IN LISTS VELKARON_TESTS_ALONE)
    if(${CMAKE_CURRENT_SOURCE_DIR}/${file} IN_LIST test_sources)
      list(REMOVE_ITEM test_sources ${CMAKE_CURRENT_SOURCE_DIR}/${file})
      get_filename_component(stem ${file} NAME_WE)
      velkaron_test_program(${role}_${stem} ${target} "${test_deps}"
                            ${CMAKE_CURRENT_SOURCE_DIR}/${file})
    endif()
  endforeach()
  # A component whose test files share no file-local names compiles them in
  # batches too (each reads the component's headers once a batch); a file
  # compiled at its own level stays apart.
  if(VELKARON_UNITY AND unity_tests AND test_sources)
    set(batched "")
    set(apart "")
    foreach(source IN LISTS test_sources)
      file(RELATIVE_PATH file ${CMAKE_CURRENT_SOURCE_DIR} ${source})
      if(file IN_LIST VELKARON_TESTS_OPTIMISED)
        list(APPEND apart ${source})
      else()
        list(APPEND batched ${source})
      endif()
    endforeach()
    velkaron_unity_sources(batched ${role}_tests ${batched})
    set(test_sources ${batched} ${apart})
  endif()
  if(test_sources)
    velkaron_test_program(${role}_tests ${target} "${test_deps}" ${test_sources})
    if(VELKARON_UNITY AND unity_tests)
      velkaron_batched(${role}_tests)
    endif()
  endif()
endfunction()

# A VELKARON_TEST_LABEL set where it is called labels the program's suites.
function(velkaron_test_program name target test_deps)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE ${target} ${test_deps}
                        GTest::gtest_main GTest::gmock)
  target_compile_options(${name} PRIVATE ${VELKARON_WARNINGS})
  if(CMAKE_BUILD_TYPE STREQUAL "Check")
    # Test code is compiled once and runs briefly: unoptimised it compiles
    # three to four times faster, and the sanitizers check it all the same.
    target_compile_options(${name} PRIVATE -O0)
    # A test file that spends its time in its own loops (drawing and
    # measuring pictures, say) keeps the libraries' level.
    set(optimised "")
    foreach(file IN LISTS VELKARON_TESTS_OPTIMISED)
      set(source ${CMAKE_CURRENT_SOURCE_DIR}/${file})
      if(source IN_LIST ARGN)
        list(APPEND optimised ${source})
        set_source_files_properties(${source} TARGET_DIRECTORY ${name}
                                    PROPERTIES COMPILE_OPTIONS -O1)
      endif()
    endforeach()
    # The heavy headers come precompiled (built with -O0, so not for the
    # files above). The compiler cache takes a precompiled header only with
    # these sloppiness settings.
    if(VELKARON_PCH_FILE)
      foreach(source IN LISTS ARGN)
        if(NOT source IN_LIST optimised)
          set_source_files_properties(${source} TARGET_DIRECTORY ${name}
            PROPERTIES COMPILE_OPTIONS "-include-pch;${VELKARON_PCH_FILE}"
                       OBJECT_DEPENDS ${VELKARON_PCH_FILE})
        endif()
      endforeach()
      add_dependencies(${name} velkaron_heavy_headers)
      if(CMAKE_CXX_COMPILER_LAUNCHER)
        set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER
          "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${CMAKE_CXX_COMPILER_LAUNCHER}")
      endif()
    endif()
  endif()
  # CTest starts the program once per case. A position-independent test
  # program spends most of an empty run applying its two million relative
  # relocations (the sanitizers' and the fuzzing hooks' tables); a fixed
  # address has none to apply.
  target_link_options(${name} PRIVATE -no-pie)
  # Relative to the folder the tests run in, so the command line, and with it
  # the compiler cache's key, is the same in every clone.
  file(RELATIVE_PATH data ${CMAKE_CURRENT_BINARY_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/tests/data)
  target_compile_definitions(${name} PRIVATE VELKARON_TEST_DATA="${data}")
  # The sanitizer tree's test programs link the C++ runtime statically: the
  # undefined-behaviour checks give every function a type record pointing
  # into it, and a shared runtime has the loader patch each one (tens of
  # thousands) at every start. A program beside a shared component keeps
  # the shared runtime, so one copy of it serves both.
  if(CMAKE_BUILD_TYPE STREQUAL "Check")
    get_target_property(kind ${target} TYPE)
    if(NOT kind STREQUAL "SHARED_LIBRARY")
      target_link_options(${name} PRIVATE -static-libstdc++)
    endif()
  endif()
  # One CTest test per suite, listed once the program links.
  set(suites ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${name}> -DOUTPUT=${suites}
            -DWORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR} -DTIMEOUT=900
            -DLABEL=${VELKARON_TEST_LABEL}
            -P ${PROJECT_SOURCE_DIR}/cmake/suite_tests.cmake
    BYPRODUCTS ${suites}
    VERBATIM)
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include}
       "if(EXISTS [==[${suites}]==])\n"
       "  include([==[${suites}]==])\n"
       "else()\n"
       "  add_test([==[${name}_NOT_BUILT]==] [==[${name}_NOT_BUILT]==])\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
endfunction()

# velkaron_embed(<out-var> <file> <symbol>): sets <out-var> to a generated
# source that holds the file's bytes as `extern const unsigned char <symbol>[]`
# and `extern const std::size_t <symbol>_size`; pass it as EXTRA_SOURCES.
function(velkaron_embed out_var file symbol)
  # Written while configuring, not by a build step: every target that links
  # one with a generated source waits for it before compiling, and Ninja
  # would start the daemon's long batches only once it had run. A change of
  # the file configures again.
  set(INPUT ${file})
  set(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.cpp)
  set(SYMBOL ${symbol})
  include(${PROJECT_SOURCE_DIR}/cmake/embed.cmake)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${file} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake)
  set(${out_var} ${OUTPUT} PARENT_SCOPE)
endfunction()

# Precompiled heavy headers for the test programs of the sanitizer tree
# (clang): GoogleTest, Asio, nlohmann-json and spdlog are read and their
# templates made once, not in every test file. The header is built in the
# root folder from a system header holding only macros, with the heavy ones
# given by -include (so they stay system headers, whose warnings are
# silenced): the file then records only system paths and comes out the same
# byte for byte in every clone, and the compiler cache hits on every test
# file of a fresh clone. Call once, after the components.
option(VELKARON_PCH "Precompile the heavy headers of the sanitizer tree's tests" ON)
set(VELKARON_PCH_FILE "")
if(VELKARON_PCH AND VELKARON_TESTS AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"
   AND CMAKE_BUILD_TYPE STREQUAL "Check")
  find_file(VELKARON_PCH_ROOT stdc-predef.h PATHS /usr/include NO_DEFAULT_PATH)
  if(VELKARON_PCH_ROOT)
    set(VELKARON_PCH_FILE ${PROJECT_BINARY_DIR}/heavy_headers.pch)
  endif()
endif()

function(velkaron_heavy_headers)
  if(NOT VELKARON_PCH_FILE)
    return()
  endif()
  find_package(spdlog REQUIRED)
  find_package(nlohmann_json REQUIRED)
  # Stands for a test program: its flags are the header's.
  set(stand_in ${PROJECT_BINARY_DIR}/heavy_headers_stand_in.cpp)
  file(WRITE ${stand_in} "")
  add_library(velkaron_heavy_headers_flags OBJECT EXCLUDE_FROM_ALL ${stand_in})
  target_link_libraries(velkaron_heavy_headers_flags PRIVATE velkaron_platform
                        GTest::gtest GTest::gmock spdlog::spdlog
                        nlohmann_json::nlohmann_json)
  target_compile_options(velkaron_heavy_headers_flags PRIVATE ${VELKARON_WARNINGS} -O0)
  set(t velkaron_heavy_headers_flags)
  separate_arguments(base UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_CHECK}")
  set(definitions "$<TARGET_PROPERTY:${t},COMPILE_DEFINITIONS>")
  set(options "$<TARGET_PROPERTY:${t},COMPILE_OPTIONS>")
  list(JOIN base "\n" base)
  set(rsp ${PROJECT_BINARY_DIR}/heavy_headers.rsp)
  file(GENERATE OUTPUT ${rsp} CONTENT
"${base}
${CMAKE_CXX_COMPILE_OPTIONS_PIE}
$<$<BOOL:${definitions}>:-D$<JOIN:${definitions},\n-D>>
$<JOIN:$<GENEX_EVAL:${options}>,\n>
${CMAKE_CXX23_STANDARD_COMPILE_OPTION}
" CONDITION $<COMPILE_LANGUAGE:CXX> TARGET ${t})
  add_custom_command(
    OUTPUT ${VELKARON_PCH_FILE}
    COMMAND ${CMAKE_COMMAND} -E env
            "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
            ${CMAKE_CXX_COMPILER_LAUNCHER} ${CMAKE_CXX_COMPILER} @${rsp}
            -Xclang -fno-pch-timestamp -fpch-instantiate-templates
            -include gtest/gtest.h -include asio.hpp -include nlohmann/json.hpp
            -include spdlog/spdlog.h -x c++-header ${VELKARON_PCH_ROOT}
            -o ${VELKARON_PCH_FILE}
    DEPENDS ${rsp}
    WORKING_DIRECTORY /
    COMMENT "Precompiling the heavy headers"
    VERBATIM)
  add_custom_target(velkaron_heavy_headers DEPENDS ${VELKARON_PCH_FILE})
endfunction()
