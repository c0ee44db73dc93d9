// Shared UDP port: the records behind the opaque SharedPortContext and the
// operations of the receiver thread, visible to the room and its tests.
#pragma once

#include <atomic>
#include <cstddef>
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
    uint64_t dataSocketId;  // the kernel's name for the member's data socket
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
// Sent by the owner's receiver thread to its own data socket: "forwarded
// datagrams wait in the process" (so that a select on the socket wakes).
inline constexpr uint8_t kOwnDelivery = 5;

// The most members an owner keeps; registrations beyond are refused.
inline constexpr int kMaxSharedPortMembers = 1024;

// Handover waits this long after a lost race before registering with the winner.
inline constexpr int32_t kLostRaceDelayMs = 500;
inline constexpr int32_t kReceiverWaitSeconds = 60;

// Messages on the local link between contexts (first byte).
inline constexpr uint8_t kLinkIdentity = 'I';   // member -> owner: control and data port
inline constexpr uint8_t kLinkHandover = 'H';   // owner -> successor: members, with sockets
inline constexpr uint8_t kLinkTaken = 'A';      // successor -> owner: sockets adopted
inline constexpr uint8_t kLinkForwarder = 'F';  // owner -> member: port its copies come from

// A member remembers the forwarders of its last few linked owners.
inline constexpr int kForwarderSlots = 4;

// A member's link as the owner holds it.
struct MemberLink {
    int link;  // -1: slot free
    uint16_t controlPort;
    uint16_t dataPort;  // 0 until the member has named itself
};

// Forwarded datagrams for the owner's own client, kept in the process.
struct OwnQueue;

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

    // Around the wire protocol: the owner's fan-out, the local links, the
    // receiver thread's wait and the in-process delivery to the own client.
    SOCKET fanoutSocket;  // owner: sends the copies, hears their refusals; 0 when none
    uint16_t fanoutPort;  // its port on 127.0.0.1
    int listenLink;       // owner: local link listener, -1 when none
    int ownerLink;        // member: link to an owner that speaks it, -1 when none
    int waiter;
    int32_t memberCount;
    uint32_t lastSweepTick;
    uint32_t lastRetryTick;
    qvt::OwnQueue* own;
    // Last forwarder found trusted, and when (data socket reader only).
    std::atomic<uint64_t> trustedForwarder;
    std::atomic<uint32_t> trustedForwarderTick;
    // Member: the ports that linked owners announced, each with the arrival
    // time up to which its copies are believed (see shared_receive.cpp).
    std::atomic<uint64_t> forwarders[qvt::kForwarderSlots];
    int32_t nextForwarder;  // receiver thread only
    int64_t clockBase;      // arrival clock at bind, in nanoseconds
    int32_t linkCount;
    qvt::MemberLink links[qvt::kMaxSharedPortMembers];
    // The contexts still bound, for the final clean-up (under its lock).
    SharedPortContext* nextBound;
    SharedPortContext** prevBound;  // nullptr once unbound or released
};

namespace qvt {

// True for an AF_INET record whose address lies in 127.0.0.0/8.
bool IsLoopbackSource(const struct sockaddr* addr, int len);

int SetGroupMembership(SOCKET s, const char* group, int operation);
int TakeOverSharedPort(SharedPortContext* context);
int SendRegistration(SharedPortContext* context, int code);
int HandleRegistryDatagram(SharedPortContext* context);
int HandleControlDatagram(SharedPortContext* context);
int ForwardSharedDatagram(SharedPortContext* context);
// Removes the members whose copies the kernel refused; returns how many.
int HandleRefusals(SharedPortContext* context);
// Removes members whose data port is no longer the socket that registered.
void SweepMembers(SharedPortContext* context);
uint32_t SharedPortReceiver(void* context);

// The final clean-up: every context still bound leaves the port as an unbind
// would (its thread stopped, the port handed over) before the socket service
// closes their sockets; a later QVT_UnbindFromSharedPort only frees it.
void ReleaseSharedPorts();

// Releases every entry of the member list and empties it.
void ReleaseMembers(SharedPortContext* context);

// True when the datagram came in on loopback from a socket of a trusted
// user (this process's or root's); local is the receiving socket's address.
bool TrustedSender(const struct sockaddr_in& local, const struct sockaddr_in& from,
                   bool onLoopback);

// The forwarders of linked owners, as the member's receiver thread hears of
// them: the port (127.0.0.1) an owner announced, and that its link has gone.
void ForwarderAnnounced(SharedPortContext* context, uint16_t portNet);
void ForwarderGone(SharedPortContext* context);

// In-process delivery to the owner's own client.
OwnQueue* OwnQueueCreate(std::size_t capacity);
void OwnQueueDestroy(OwnQueue* queue);
// Keeps count datagrams (header and payload) for the own client and wakes it.
void DeliverOwn(SharedPortContext* context, const char* const* datagrams, const int* lens,
                int count);
// One datagram kept for the own client, if the data socket holds nothing
// older: 1 with *result set (as QVT_RecvFromSharedPort returns), 0 when the
// data socket has to be read instead.
int ReceiveOwn(SharedPortContext* context, char* buf, uint32_t len, int flags,
               struct sockaddr* from, int* fromlen, int* result);

}  // namespace qvt
