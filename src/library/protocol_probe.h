// The protocol probe: the last step of a first QVT_startup.
#pragma once

namespace qvt {

// Records whether IPX and TCP sockets can be made (IpxAvailable, TcpIpAvailable).
void ProtocolProbe();

}  // namespace qvt
