// Shared UDP port: the records behind the opaque SharedPortContext and the
// operations of the receiver thread, visible to the room and its tests.
#pragma once

#include <atomic>
#include <cstdint>

#include "os/os.h"
#include "qvt.h"

namespace qvt {

// One registered context, as the owner keeps it. Ports in network byte order.
struct SharedPortMember {
    uint32_t address;  // network byte order, always a loopback address
    uint16_t controlPort;
    uint16_t dataPort;
    SharedPortMember* nextMember;
};

// Added to the shared port to give the owner's registry port (modulo 65536).
inline constexpr int RegistryPortOffset = 10000;
// Largest payload forwarded from the shared port: 4096 less the header.
inline constexpr int kForwardHeaderSize = 12;
inline constexpr int kForwardBufferSize = 4096;
inline constexpr int kMaxForwardPayload = kForwardBufferSize - kForwardHeaderSize;

// Datagram codes on the loopback address between contexts.
inline constexpr uint8_t kOwnerLeaving = 1;
inline constexpr uint8_t kRegister = 2;
inline constexpr uint8_t kUnregister = 3;
inline constexpr uint8_t kForwarded = 4;
inline constexpr int kRegistrationSize = 10;
inline constexpr char kWakeUp = 'x';

// Handover waits this long after a lost race before registering with the winner.
inline constexpr int32_t kLostRaceDelayMs = 500;
inline constexpr int32_t kReceiverWaitSeconds = 60;

}  // namespace qvt

// Defined at global scope: qvt.h declares it there, opaque.
struct SharedPortContext {
    std::atomic<int32_t> stopRequested;
    int32_t isOwner;
    qvt::ThreadHandle receiverThread;
    SOCKET registrySocket;  // 0 when none
    uint16_t registryPort;  // network byte order
    SOCKET sharedSocket;    // 0 when none
    uint16_t sharedPort;    // network byte order
    char* groupAddress;
    qvt::SharedPortMember* members;
    SOCKET dataSocket;  // the caller's; never closed here
    uint16_t dataPort;
    SOCKET controlSocket;  // 0 when none
    uint16_t controlPort;
};

namespace qvt {

// True for an AF_INET record whose address lies in 127.0.0.0/8.
bool IsLoopbackSource(const struct sockaddr* addr, int len);

int SetGroupMembership(SOCKET s, const char* group, int operation);
int TakeOverSharedPort(SharedPortContext* context);
int SendRegistration(SharedPortContext* context, int code);
int HandleRegistryDatagram(SharedPortContext* context);
int HandleControlDatagram(SharedPortContext* context, WS_fd_set* readSet, SOCKET* highest);
int ForwardSharedDatagram(SharedPortContext* context);
uint32_t SharedPortReceiver(void* context);

// Releases every entry of the member list and empties it.
void ReleaseMembers(SharedPortContext* context);

}  // namespace qvt
