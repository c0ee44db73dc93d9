// Ports that a test names before it binds them (a shared port and its
// registry port, 10000 above it). They are drawn from outside the kernel's
// ephemeral range (32768-60999 on Linux), so that no socket that a test
// running in parallel binds to port 0 can be holding them, and checked free.
#pragma once

#include <cstdint>

namespace qvt::testing {

// p in 20000..22767: p and p + 10000 both lie below the ephemeral range.
uint16_t PickSharedPort();
// p in 61000..65535, whose registry port wraps to p + 10000 - 65536.
uint16_t PickWrappingSharedPort();

}  // namespace qvt::testing
