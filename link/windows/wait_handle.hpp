#pragma once

namespace zqk {

// What a wait waits on: an event handle, kept as void* as HANDLE is, without <windows.h>.
using WaitHandle = void*;
inline constexpr WaitHandle kNoWaitHandle = nullptr;

}  // namespace zqk
