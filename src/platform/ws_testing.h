// Test-only view of the socket service.
#pragma once

namespace qvt::ws {

// The service's own start-up count is above 0.
bool started();

}  // namespace qvt::ws
