# The rules that make the benchmark programs, for bench/CMakeLists.txt.

function(velkaron_bench_link name component)
  target_link_libraries(${name} PRIVATE velkaron_${component} velkaron_platform
                        benchmark::benchmark)
endfunction()

# A file as a program of its own, bench/bench_<component>_<stem>.
function(velkaron_bench_alone component source)
  get_filename_component(stem ${source} NAME_WE)
  set(name bench_${component}_${stem})
  # A link left by a batched build would take the program's place.
  if(IS_SYMLINK ${PROJECT_BINARY_DIR}/bench/${name})
    file(REMOVE ${PROJECT_BINARY_DIR}/bench/${name})
  endif()
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE velkaron_bench_main)
  velkaron_bench_link(${name} ${component})
  target_compile_options(${name} PRIVATE ${VELKARON_WARNINGS})
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# The files of a component as one program, bench_programs/bench_<component>,
# compiled in batches. Each file is named to the registration gate before its
# include (batched.hpp) and its main, if it has one, is renamed around it;
# the generated table maps each link's name to the file's main, or to the
# shared one.
function(velkaron_bench_program component)
  set(program bench_${component})
  set(table ${CMAKE_CURRENT_BINARY_DIR}/${program}_files.cpp)
  set(file_texts "")
  set(declarations "")
  set(entries "")
  set(counting 0)
  foreach(source IN LISTS ARGN)
    get_filename_component(stem ${source} NAME_WE)
    set(name bench_${component}_${stem})
    # Which files have a main is read here: configure again when one changes.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    file(STRINGS ${source} replaces REGEX "^(void\\* operator new|extern \"C\" [^{]*\\()")
    if(replaces)
      message(FATAL_ERROR "bench/${component}/${stem}.cpp replaces functions of the "
              "whole program, so it must be named in VELKARON_BENCH_ALONE.")
    endif()
    file(STRINGS ${source} counts REGEX "^#include \"bench/alloc_count.hpp\"")
    if(counts)
      math(EXPR counting "${counting} + 1")
    endif()
    file(STRINGS ${source} mains REGEX "^(int main\\(|BENCHMARK_MAIN\\(\\))")
    file(RELATIVE_PATH relative ${CMAKE_CURRENT_BINARY_DIR} ${source})
    # No semicolons: each file's text is one element of a CMake list.
    set(file_text "#include \"bench/batched.hpp\"\nVELKARON_BENCH_FILE(${name})\n")
    string(APPEND file_text "#define main ${name}_main\n#include \"${relative}\"\n#undef main\n")
    if(mains)
      string(APPEND file_text "VELKARON_BENCH_RUN(${name})\n")
      string(APPEND declarations "int ${name}_run(int argc, char** argv);\n")
      string(APPEND entries "    {\"${name}\", ${name}_run},\n")
    else()
      string(APPEND entries "    {\"${name}\", velkaron_bench::dispatch::registered},\n")
    endif()
    list(APPEND file_texts "${file_text}")
    file(CREATE_LINK ../bench_programs/${program}
         ${PROJECT_BINARY_DIR}/bench/${name} SYMBOLIC)
  endforeach()
  # Files that count allocations replace the allocation functions: together
  # only if all alike and in one translation unit, which defines them once.
  list(LENGTH ARGN files)
  if(counting AND NOT counting EQUAL files)
    message(FATAL_ERROR "Some of bench/${component}'s files count allocations and some do "
            "not: name those that do in VELKARON_BENCH_ALONE.")
  endif()
  velkaron_unity_write(batches ${program} ${file_texts})
  list(LENGTH batches batch_count)
  if(counting AND batch_count GREATER 1)
    message(FATAL_ERROR "bench/${component}'s files count allocations but come out in "
            "${batch_count} batches, which would define the allocation functions twice.")
  endif()
  file(CONFIGURE OUTPUT ${table} CONTENT [==[
// The benchmark files of one program; the name it runs under picks one.
#include "bench/dispatch.hpp"

@declarations@
namespace {

constexpr velkaron_bench::dispatch::Entry entries[] = {
@entries@};

}  // namespace

int main(int argc, char** argv) {
    return velkaron_bench::dispatch::run(entries, argc, argv);
}
]==] @ONLY)
  add_executable(${program} ${batches} ${table})
  target_link_libraries(${program} PRIVATE velkaron_bench_dispatch)
  velkaron_bench_link(${program} ${component})
  target_compile_options(${program} PRIVATE ${VELKARON_WARNINGS})
  velkaron_batched(${program})
  set_target_properties(${program} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench_programs)
endfunction()
