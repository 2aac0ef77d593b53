// The LPC decoder's figures in the bench.
#ifndef TARVIK_TESTS_BENCH_LPC_H_
#define TARVIK_TESTS_BENCH_LPC_H_

#include <string>

// `sim` is tarvik-sim, `wave` lpc-wave.
void print_lpc_figures(const std::string& sim, const std::string& wave);
// bench --lpc-measure RESULT PROGRAM ARGS...: runs PROGRAM with this
// process's standard input and output, and writes "status peak-KiB
// seconds" to RESULT.
int lpc_measure_main(int argc, char** argv);

#endif  // TARVIK_TESTS_BENCH_LPC_H_
