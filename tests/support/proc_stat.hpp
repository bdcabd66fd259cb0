#pragma once

namespace zqk::test {

// What a running process has used so far, from /proc/PID; both throw when it cannot be read.
// CPU time (user and system) in seconds, at the kernel's resolution of 10 ms.
double CpuSeconds(int pid);
// Resident memory (VmRSS) in KiB.
long RssKiB(int pid);

}  // namespace zqk::test
