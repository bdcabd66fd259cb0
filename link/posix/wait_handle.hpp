#pragma once

namespace zqk {

// What a wait waits on: a descriptor.
using WaitHandle = int;

}  // namespace zqk
