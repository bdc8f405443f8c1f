// SPDX-License-Identifier: Apache-2.0
// Stands in for the shutdown program while the benchmark runs: it notes the
// moment it was started (CLOCK_MONOTONIC, the clock the harness reads) and
// does nothing else.
//
//   VANTREL_BENCH_STAMP_FILE  file that gets one line per start: nanoseconds

#include <cstdio>
#include <cstdlib>
#include <ctime>

int main() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const char* path = std::getenv("VANTREL_BENCH_STAMP_FILE");
    if (!path || !*path) return 0;
    if (FILE* out = std::fopen(path, "a")) {
        std::fprintf(out, "%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
        std::fclose(out);
    }
    return 0;
}
