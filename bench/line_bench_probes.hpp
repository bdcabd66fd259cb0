// What a query costs a program beyond its time: system calls and allocations.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

#include "line_bench.hpp"

namespace zqk::bench {

struct Syscalls {
    int queries = 0;
    long total = 0;
    int unanswered = 0;
    std::map<long, long> byNumber;

    double PerQuery() const { return queries > 0 ? static_cast<double>(total) / queries : NAN; }
    // "read 1.0, write 2.0, ...", a query's calls by name.
    std::string Breakdown() const;
};

// Traces every thread of the program pid while the host on hostFd sends `queries` queries,
// kIdleGap / 2 apart, and counts the system calls the program made.
Syscalls CountSyscalls(pid_t pid, int hostFd, int queries);

// Called by the benchmark program's operator new, which counts every allocation.
void CountAllocation();

// The headless simulator run in a process of this program, with its allocations counted over
// `queries` idle queries once the first have warmed it up. Made before any thread, since it
// forks; it runs when asked.
class AllocationProbe {
  public:
    explicit AllocationProbe(int queries);
    ~AllocationProbe();
    AllocationProbe(const AllocationProbe&) = delete;
    AllocationProbe& operator=(const AllocationProbe&) = delete;

    // Runs it now: allocations a query, NAN when it did not run.
    double PerQuery();

  private:
    pid_t pid_ = -1;
    int go_ = -1;
    int result_ = -1;
};

}  // namespace zqk::bench
