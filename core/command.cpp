// command.cpp - the command buffer and its sequence counter.
#include "core/command.h"

#include "core/device.h"
#include "platform/lock.h"

namespace ircam {

namespace {
platform::Lock g_commandLock;  // commands come from host threads; keeps buffer and counter together
uint8_t g_commandBuffer[kCommandBytes];
uint16_t g_sequence = 0;
}  // namespace

int32_t SendCommand(const uint8_t* bytes, size_t count) { return SendToCamera(bytes, count) ? 1 : 0; }

int32_t IssueCommand(uint8_t code, uint8_t argument) {
    platform::LockGuard lock(g_commandLock);
    const uint16_t sequence = g_sequence++;  // wraps from 65535 to 0
    g_commandBuffer[0] = static_cast<uint8_t>(sequence & 0xFF);
    g_commandBuffer[1] = static_cast<uint8_t>(sequence >> 8);
    g_commandBuffer[2] = kCommandKind;
    g_commandBuffer[3] = code;
    g_commandBuffer[4] = 1;  // length of the argument, little-endian
    g_commandBuffer[5] = 0;
    g_commandBuffer[6] = argument;
    return SendCommand(g_commandBuffer, kCommandBytes);
}

uint16_t NextCommandSequence() {
    platform::LockGuard lock(g_commandLock);
    return g_sequence;
}

}  // namespace ircam
