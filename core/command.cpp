// command.cpp - a camera's command buffer and its sequence counter.
#include "core/command.h"

#include "core/camera.h"

namespace ircam {

int32_t Camera::IssueCommand(uint8_t code, uint8_t argument) {
    platform::LockGuard lock(commandLock_);
    static_assert(sizeof commandBuffer_ == kCommandBytes, "one command datagram");
    const uint16_t sequence = sequence_++;  // wraps from 65535 to 0
    commandBuffer_[0] = static_cast<uint8_t>(sequence & 0xFF);
    commandBuffer_[1] = static_cast<uint8_t>(sequence >> 8);
    commandBuffer_[2] = kCommandKind;
    commandBuffer_[3] = code;
    commandBuffer_[4] = 1;  // length of the argument, little-endian
    commandBuffer_[5] = 0;
    commandBuffer_[6] = argument;
    return SendCommand(commandBuffer_, kCommandBytes);
}

uint16_t Camera::NextCommandSequence() {
    platform::LockGuard lock(commandLock_);
    return sequence_;
}

}  // namespace ircam
