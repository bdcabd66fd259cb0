#pragma once

#include <chrono>
#include <initializer_list>
#include <map>
#include <string>

namespace zqk::test {

// What a running process has used so far, from /proc/PID; both throw when it cannot be read.
// CPU time (user and system) in seconds, at the kernel's resolution of 10 ms.
double CpuSeconds(int pid);
// Resident memory (VmRSS) in KiB.
long RssKiB(int pid);
// CPU time of all of pid's threads that are still running, in seconds, to the nanosecond the
// scheduler counts (CpuSeconds counts in ticks of 10 ms).
double CpuSecondsExact(int pid);
// Context switches, voluntary and not, of all of pid's threads that are still running.
long ContextSwitches(int pid);

// pid's threads now, counted by name (/proc/PID/task/TID/comm); throws when none can be read.
std::map<std::string, int> ThreadNames(int pid);

// Waits until pid's main thread has blocked every one of signalNumbers, as /proc/PID/status shows
// it; false when that does not happen within 10 s.
bool WaitUntilBlocked(int pid, std::initializer_list<int> signalNumbers);

// A process that waits must sleep: more CPU time than kSpinSeconds over kIdle is a spin. Both
// generous, so that a slow or busy machine never fails a test.
inline constexpr std::chrono::seconds kIdle{2};
inline constexpr double kSpinSeconds = 0.2;
// The CPU time pid uses while the caller sleeps for wait.
double CpuSecondsOver(int pid, std::chrono::seconds wait);

}  // namespace zqk::test
