// device.h - the device session: OpenDevice and CloseDevice (in ircam.h)
// and what the rest of core needs from the session.
#ifndef IRCAM_CORE_DEVICE_H
#define IRCAM_CORE_DEVICE_H

#include <cstddef>
#include <cstdint>

#include "base/private.h"
#include "core/library.h"
#include "ircam.h"

namespace ircam {

// Receive buffer requested for the session's socket: room for many frames
// (one frame is 16 datagrams of 40,974 bytes), so that a burst is not lost
// while the receiver is off the processor. The system may grant less.
constexpr int kRequestedReceiveBufferBytes = 8 * 1024 * 1024;

// Waits at most this long for the delivery thread to end, then pauses.
constexpr int kCloseDeliveryWaitMs = 1000;
constexpr int kClosePauseMs = 300;
// Waits at most this long for the receiver thread after shutting the socket.
constexpr int kCloseReceiverWaitMs = 1000;

// OpenDevice over objects: 1 when the session runs (also when one was
// already open), 0 when nothing was started. An exception (an allocation
// that failed) leaves nothing started and goes on to the caller.
int32_t OpenSession(const LibraryObjects& objects, void* context, FrameCallback callback, uint16_t* frameBuffer);

// CloseDevice: 0 when a session's socket was closed, -1 otherwise.
int32_t CloseSession();

// Sends one datagram to the camera endpoint of the open session; false when
// no session is open or the system did not take it.
bool SendToCamera(const uint8_t* bytes, size_t count);

// The counters of the open session, or of the last one until the next
// OpenDevice; all zero before the first.
IrcamStreamStats StreamStatistics();

}  // namespace ircam

#endif
