// Read side of the test seams, for the platform's own files only.
#pragma once

#include "platform/seams.h"

namespace qvt::seams {

Clock* clock();
NameService* nameService();
CommandRunner* commandRunner();
const SocketFaults* socketFaults();
IpxNetwork* ipxNetwork();
// True when this allocation must fail (counts allocations down).
bool allocationShouldFail();

}  // namespace qvt::seams
