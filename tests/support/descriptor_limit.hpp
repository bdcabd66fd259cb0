#pragma once

#include <gtest/gtest.h>

// The sanitizers' check of a virtual call tests the memory through a pipe, which cannot be made
// at the descriptor limit, so they report every such call there as a fault of ours. A test that
// brings the simulator to its limit runs in the normal build only (valgrind finds those paths
// clean).
#ifdef __SANITIZE_ADDRESS__
#define ZQK_SKIP_UNDER_SANITIZERS_AT_DESCRIPTOR_LIMIT() \
    GTEST_SKIP() << "not under the sanitizers: their checks need descriptors of their own"
#else
#define ZQK_SKIP_UNDER_SANITIZERS_AT_DESCRIPTOR_LIMIT() static_cast<void>(0)
#endif
