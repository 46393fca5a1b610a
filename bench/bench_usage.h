// How every benchmark program answers `--help` (or `-h`): its usage on standard output and exit
// status 0, before it makes a file, starts a server or a thread. Each main() calls answerHelp first.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

// When any argument is "--help" or "-h": prints `usage` (then `more`) on standard output and ends
// the process with status 0. Otherwise returns, having touched nothing.
inline void answerHelp(int argc, char** argv, const char* usage, const char* more = "") {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") != 0 && std::strcmp(argv[i], "-h") != 0) continue;
    std::fputs(usage, stdout);
    std::fputs(more, stdout);
    std::fflush(stdout);
    std::exit(0);
  }
}

// What the programs of Google Benchmark cases accept besides --help.
inline constexpr const char* kGoogleBenchmarkOptions =
    "Google Benchmark's options, among them:\n"
    "  --benchmark_filter=REGEX          run only the cases whose name matches\n"
    "  --benchmark_list_tests=true       list the cases and run none\n"
    "  --benchmark_repetitions=N         run each case N times, with mean, median and spread\n"
    "  --benchmark_min_time=SECONDS      run each case at least this long\n"
    "  --benchmark_format=console|json|csv\n"
    "  --benchmark_out=FILE              write the figures to FILE as well\n";

}  // namespace bench

// main() of a program of Google Benchmark cases: its own usage for --help, then the library's run.
#define ZZ_BENCHMARK_MAIN(usage)                                          \
  int main(int argc, char** argv) {                                      \
    bench::answerHelp(argc, argv, usage, bench::kGoogleBenchmarkOptions); \
    ::benchmark::Initialize(&argc, argv);                                 \
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;   \
    ::benchmark::RunSpecifiedBenchmarks();                                \
    ::benchmark::Shutdown();                                              \
    return 0;                                                             \
  }
