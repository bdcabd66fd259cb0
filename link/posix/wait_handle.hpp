#pragma once

namespace zqk {

// What a wait waits on: a descriptor.
using WaitHandle = int;
inline constexpr WaitHandle kNoWaitHandle = -1;

}  // namespace zqk
