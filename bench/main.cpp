// The main of a benchmark program of its own that defines none. It comes from
// a static library, so a program with a main of its own keeps it.

#include "bench/dispatch.hpp"

int main(int argc, char** argv) {
    return velkaron_bench::dispatch::registered(argc, argv);
}
