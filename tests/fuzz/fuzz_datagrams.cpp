// fuzz_datagrams.cpp - the datagram path under arbitrary datagrams.
//
// The input is cut into datagram records of six bytes (fuzz_datagrams
// format below). Each becomes one datagram with its own source, length,
// header bytes and segment index, received by the library's receiver step
// (ReceiveOne) through a socket of this file; between datagrams the delivery
// step (DeliverOne) runs when the record asks for it. A model of the
// receiver, written from the stream's rules, predicts every counter and
// every handed-over frame (tests/support/receiver_model.h). Checked after
// every datagram:
//  - the stream counters equal the model's;
//  - a delivered frame is, pixel for pixel, the 16 segments 0..15 of the
//    last 16 frame datagrams the model accepted before its hand-over, in
//    order (each payload carries its datagram's serial number);
//  - nothing is read beyond the received length (the rest of the receive
//    buffer is poisoned) and nothing is written outside the buffers
//    (AddressSanitizer).
//
// What does not depend on the input is made once: the frame path (its
// frame buffers, receive buffer, socket and event) lives for the whole run;
// each input starts it afresh with new stream counters, a hand-over that
// holds no frame and frame buffers filled with a value no datagram of the
// input brings (so a pixel the receiver left unwritten shows), and its own
// reassembler and model.
//
// Record: byte 0 control, bytes 1-2 segment index (little-endian), byte 3
// header damage, bytes 4-5 length argument.
//   control bits 0-1: 3 = from a foreign address, otherwise the camera's
//   control bits 2-3: 0, 1 = full length (40,974); 2 = short (argument
//                     modulo 40,974); 3 = special by argument modulo 4:
//                     failed receive, empty, longer than 40,974 (up to the
//                     receive buffer), longer than the receive buffer
//   control bit 4: the header bytes are damaged as byte 3 says
//   control bit 5: one delivery step after the datagram
//   control bit 6: a second delivery step after it
//   control bit 7: the system's count of dropped datagrams rises before it
//   damage byte: bits 0-1 pick kind, code or tag (3: none), bits 2-7 the
//                wrong value's low bits
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "acquisition/datagram.h"
#include "acquisition/frame_path.h"
#include "acquisition/port.h"
#include "acquisition/reassembler.h"
#include "calibration/calib_data.h"
#include "calset.h"
#include "core/library.h"
#include "fuzz_support.h"
#include "platform/platform.h"
#include "support/receiver_model.h"

namespace {

using namespace ircam;

constexpr uint32_t kCamera = 0x7F000002u;
constexpr uint32_t kForeign = 0x7F000003u;
constexpr size_t kRecordBytes = 6;
constexpr size_t kMaxRecords = 512;

// The datagram to receive next, as the harness made it.
struct Pending {
    int length = -1;  // -1: the receive fails
    uint32_t systemDrops = 0;
    uint32_t source = kCamera;
    uint32_t serial = 0;
    uint8_t header[kPayloadOffset] = {};
};

// Puts bytes [from, from + n) of datagram d at out. Payload: every byte the
// serial's low byte, the serial in its first and last four bytes; the bytes
// past a frame payload are noise.
void Emit(const Pending& d, size_t from, size_t n, uint8_t* out) {
    const size_t end = from + n;
    if (from < kPayloadOffset) {
        const size_t header = std::min(end, kPayloadOffset) - from;
        std::memcpy(out, d.header + from, header);
        out += header;
        from += header;
    }
    if (from >= end) return;
    std::memset(out, static_cast<int>(d.serial & 0xFF), end - from);
    if (static_cast<size_t>(d.length) < kPayloadOffset + kSegmentBytes) return;
    uint8_t serial[4];
    std::memcpy(serial, &d.serial, 4);
    for (const size_t word : {kPayloadOffset, kPayloadOffset + kSegmentBytes - 4}) {
        for (size_t i = 0; i < 4; ++i) {
            if (word + i >= from && word + i < end) out[word + i - from] = serial[i];
        }
    }
}

// Fills the receive buffer with the pending datagram and poisons every byte
// beyond its length, so a read of bytes that did not arrive is a finding.
class ScriptedSocket final : public platform::UdpSocket {
public:
    Pending next;
    uint8_t* poisoned = nullptr;  // the buffer whose tail is poisoned now
    int poisonedFrom = 0;

    int ReceiveFrom(void* buffer, int capacity, uint32_t* sourceAddress) override {
        auto* bytes = static_cast<uint8_t*>(buffer);
        Unpoison();
        if (next.length < 0 || next.length > capacity) return -1;
        const size_t length = static_cast<size_t>(next.length);
        Emit(next, 0, length, bytes);
        poisoned = bytes;
        poisonedFrom = next.length;
        IRCAM_POISON(bytes + length, static_cast<size_t>(capacity) - length);
        poisonedSize = capacity - next.length;
        if (sourceAddress != nullptr) *sourceAddress = next.source;
        drops = next.systemDrops;
        return next.length;
    }
    // The receiver's own way: the datagram as ReceiveFrom makes it, laid
    // over the pieces in order; every byte of the pieces beyond its length
    // is poisoned until the next receive.
    int ReceiveScatter(const Piece* pieces, int count, uint32_t* sourceAddress) override {
        Unpoison();
        int capacity = 0;
        for (int i = 0; i < count; ++i) capacity += pieces[i].capacity;
        if (next.length < 0 || next.length > capacity) return -1;
        const int length = next.length;
        if (sourceAddress != nullptr) *sourceAddress = next.source;
        drops = next.systemDrops;
        int at = 0;
        for (int i = 0; i < count; ++i) {
            const int part = std::min(pieces[i].capacity, length - at);
            auto* bytes = static_cast<uint8_t*>(pieces[i].data);
            if (part > 0) Emit(next, static_cast<size_t>(at), static_cast<size_t>(part), bytes);
            const int used = part > 0 ? part : 0;
            if (used < pieces[i].capacity) {
                IRCAM_POISON(bytes + used, static_cast<size_t>(pieces[i].capacity - used));
                pieceTails_[tails_++] = {bytes + used, pieces[i].capacity - used};
            }
            at += used;
        }
        return length;
    }
    void Unpoison() {
        if (poisoned != nullptr) IRCAM_UNPOISON(poisoned + poisonedFrom, static_cast<size_t>(poisonedSize));
        poisoned = nullptr;
        for (int i = 0; i < tails_; ++i) {
            IRCAM_UNPOISON(pieceTails_[i].data, static_cast<size_t>(pieceTails_[i].capacity));
        }
        tails_ = 0;
    }
    bool SendTo(const void*, int, uint32_t, uint16_t) override { return false; }
    void Shutdown() override {}
    void Wake() override {}  // every receive returns at once
    int ReceiveBufferSize() const override { return 0; }
    uint32_t SystemDrops() const override { return drops; }
    uint32_t drops = 0;

private:
    int poisonedSize = 0;
    Piece pieceTails_[kMaxPieces];
    int tails_ = 0;
};

class NullEvent final : public platform::Event {
public:
    void Set() override {}
    bool Wait(int) override { return true; }
};

// The serials and segments of the last 16 datagrams that reached the
// segment comparison, oldest first: a frame handed over must be exactly
// these, segments 0 to 15 in order.
struct Recent {
    uint32_t serial[kSegmentsPerFrame] = {};
    int segment[kSegmentsPerFrame] = {};
    void Push(uint32_t newSerial, int newSegment) {
        std::memmove(serial, serial + 1, sizeof serial - sizeof serial[0]);
        std::memmove(segment, segment + 1, sizeof segment - sizeof segment[0]);
        serial[kSegmentsPerFrame - 1] = newSerial;
        segment[kSegmentsPerFrame - 1] = newSegment;
    }
};

int g_callbacks = 0;
void Callback(void*) { ++g_callbacks; }

// The host buffer holds the frame turned a quarter turn clockwise: raw
// pixel (row r, column c) is at (511 - r) + 512 c.
uint16_t RawAt(const uint16_t* host, int row, int column) {
    return host[(kFrameHeight - 1 - row) + kFrameHeight * column];
}

// Says which pixel differs first.
void ReportDelivered(const uint16_t* host, const uint32_t serials[kSegmentsPerFrame]) {
    for (int k = 0; k < kSegmentsPerFrame; ++k) {
        const uint32_t serial = serials[k];
        const uint16_t fill = static_cast<uint16_t>((serial & 0xFF) * 0x0101u);
        for (int j = 0; j < static_cast<int>(kSegmentBytes / 2); ++j) {
            const int row = k * kRowsPerSegment + j / kFrameWidth;
            const int column = j % kFrameWidth;
            uint16_t expected = fill;
            if (j == 0 || j == static_cast<int>(kSegmentBytes / 2) - 2) expected = static_cast<uint16_t>(serial);
            if (j == 1 || j == static_cast<int>(kSegmentBytes / 2) - 1) expected = static_cast<uint16_t>(serial >> 16);
            if (RawAt(host, row, column) != expected) {
                std::fprintf(stderr, "segment %d pixel %d: %u, expected %u (datagram %u)\n", k, j,
                             RawAt(host, row, column), expected, serial);
                FUZZ_CHECK(false);
            }
        }
    }
}

// The same check a host row at a time: host row c is raw column c, bottom
// row first, so each row holds every segment's fill in a run of its rows,
// and only columns 0, 1, 638 and 639 hold the serials (first and last
// pixel pairs of each segment).
void CheckDelivered(const uint16_t* host, const uint32_t serials[kSegmentsPerFrame]) {
    uint16_t row[kRotatedWidth];
    for (int r = 0; r < kFrameHeight; ++r)
        row[kFrameHeight - 1 - r] = static_cast<uint16_t>((serials[r / kRowsPerSegment] & 0xFF) * 0x0101u);
    for (int c = 0; c < kFrameWidth; ++c) {
        uint16_t special[kRotatedWidth];
        const uint16_t* expected = row;
        if (c <= 1 || c >= kFrameWidth - 2) {
            std::memcpy(special, row, sizeof row);
            for (int k = 0; k < kSegmentsPerFrame; ++k) {
                const int r = c <= 1 ? k * kRowsPerSegment : k * kRowsPerSegment + kRowsPerSegment - 1;
                const bool low = c == 0 || c == kFrameWidth - 2;
                special[kFrameHeight - 1 - r] = static_cast<uint16_t>(low ? serials[k] : serials[k] >> 16);
            }
            expected = special;
        }
        if (std::memcmp(host + static_cast<size_t>(c) * kRotatedWidth, expected, sizeof row) != 0) {
            ReportDelivered(host, serials);
            FUZZ_CHECK(false);  // in case the report found none
        }
    }
}

// The frame path of the run, made once.
struct Harness {
    std::atomic<bool> running{true};
    std::atomic<uint64_t> unrouted{0};
    std::unique_ptr<uint16_t[]> host{new uint16_t[kFramePixels]};
    std::shared_ptr<FramePath> stream = std::make_shared<FramePath>(CalibStore(), LensCalib(), running);
    ScriptedSocket* socket;
    std::unique_ptr<PortSession> port;
    Harness() {
        auto socketOwner = std::make_unique<ScriptedSocket>();
        socket = socketOwner.get();
        port = std::make_unique<PortSession>(std::move(socketOwner), std::make_unique<NullEvent>(), unrouted);
        FramePath& path = *stream;
        path.frameReady = std::make_unique<NullEvent>();
        path.cameraAddress = kCamera;
        path.callback = Callback;
        path.hostBuffer = host.get();
        // The port's receiving side over the scripted socket routes to this
        // one camera (which also takes what comes from other addresses), for
        // the whole run: leaving would wait for a receiver thread to let go
        // of the stream, and here this thread is the receiver.
        FUZZ_CHECK(port->Add(&path));
        port->SetUnroutedTaker(&path);
    }
    // As if the stream were new: counters at zero, no frame ended or handed
    // over, and every frame buffer filled with 0xFF (a serial word no input
    // reaches).
    void Restart() {
        socket->Unpoison();
        socket->drops = 0;
        FramePath& path = *stream;
        StreamCounters& c = *path.counters;
        for (std::atomic<uint64_t>* counter :
             {&c.datagramsReceived, &c.ignoredForeignSource, &c.ignoredNotFrame, &c.ignoredBadLength,
              &c.ignoredBadSegment, &c.framesCompleted, &c.framesDropped, &c.framesHandedOver, &c.framesDelivered,
              &c.handOversMerged, &c.lastLatencyNs, &c.datagramsDroppedBySystem}) {
            counter->store(0, std::memory_order_relaxed);
        }
        path.framesEnded = 0;
        while (path.handOver.Take() != nullptr) {
        }
        for (int i = 0; i < 3; ++i) {
            std::memset(path.handOver.ProducerFrame(), 0xFF, kFrameBytes);
            path.handOver.Publish(0, 0);
            path.handOver.Take();
        }
    }
};

Pending Decode(fuzz::Input& in, uint32_t serial, uint32_t* systemDrops) {
    Pending d;
    d.serial = serial;
    const uint8_t control = in.Byte();
    const uint16_t segment = in.U16();
    const uint8_t damage = in.Byte();
    const uint16_t argument = in.U16();
    d.source = (control & 3) == 3 ? kForeign : kCamera;
    if ((control & 0x80) != 0) ++*systemDrops;
    d.systemDrops = *systemDrops;
    switch ((control >> 2) & 3) {
        case 0:
        case 1: d.length = static_cast<int>(kFrameDatagramBytes); break;
        case 2: d.length = static_cast<int>(argument % kFrameDatagramBytes); break;
        default:
            switch (argument % 4) {
                case 0: d.length = -1; break;
                case 1: d.length = 0; break;
                case 2:
                    d.length = static_cast<int>(kFrameDatagramBytes) +
                               (argument >> 2) % (kReceiveBufferBytes - static_cast<int>(kFrameDatagramBytes) + 1);
                    break;
                default: d.length = kReceiveBufferBytes + 1 + (argument >> 2); break;
            }
    }
    // The uninterpreted header bytes carry noise from the serial.
    for (size_t i = 0; i < kPayloadOffset; ++i) d.header[i] = static_cast<uint8_t>(serial * 37 + i);
    d.header[kKindOffset] = kFrameKind;
    d.header[kCodeOffset] = kFrameCode;
    d.header[kTagOffset] = kFrameTag;
    d.header[kSegmentOffset] = static_cast<uint8_t>(segment);
    d.header[kSegmentOffset + 1] = static_cast<uint8_t>(segment >> 8);
    if ((control & 0x10) != 0 && (damage & 3) != 3) {
        static constexpr size_t kWhere[3] = {kKindOffset, kCodeOffset, kTagOffset};
        d.header[kWhere[damage & 3]] = static_cast<uint8_t>(damage >> 2);
    }
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Gain 1 and offset 0 everywhere: a delivered frame is the raw frame, turned.
    const std::string path = fuzz::ScratchFolder() + "/kivset.kiv";
    FUZZ_CHECK(calset::WriteCalibrationSet(path, calset::UniformSet(1.0f, 0.0f)));
    FUZZ_CHECK(CalibStore().LoadSet(path.c_str(), CCalibData::Slot::Current));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness harness;
    harness.Restart();
    FramePath& path = *harness.stream;
    ScriptedSocket& socket = *harness.socket;
    PortSession& port = *harness.port;
    uint16_t* const host = harness.host.get();
    g_callbacks = 0;

    Reassembler& reassembler = path.reassembler;
    reassembler.Start(kCamera);
    test::ReceiverModel model(kCamera);
    Recent recent;
    fuzz::Input in(data, size);
    uint32_t systemDrops = 0;
    for (uint32_t serial = 1; serial <= kMaxRecords && in.Left() >= kRecordBytes; ++serial) {
        const uint8_t control = data[(serial - 1) * kRecordBytes];
        socket.next = Decode(in, serial, &systemDrops);
        const Pending& d = socket.next;
        port.ReceiveOne();
        const auto outcome = model.Feed(d.length, d.source, d.header, d.serial, d.systemDrops);
        using Outcome = test::ReceiverModel::Outcome;
        if (outcome == Outcome::Segment || outcome == Outcome::Dropped || outcome == Outcome::Completed ||
            outcome == Outcome::HandOver) {
            recent.Push(d.serial, d.header[kSegmentOffset] | (d.header[kSegmentOffset + 1] << 8));
        }
        if (outcome == Outcome::HandOver) {
            for (int k = 0; k < kSegmentsPerFrame; ++k) {
                FUZZ_CHECK(recent.segment[k] == k);
                FUZZ_CHECK(recent.serial[k] == model.handedOver[k]);
            }
        }
        const int deliveries = ((control >> 5) & 1) + ((control >> 6) & 1);
        for (int i = 0; i < deliveries; ++i) {
            const int before = g_callbacks;
            DeliverOne(path);
            if (model.Take()) {
                FUZZ_CHECK(g_callbacks == before + 1);
                CheckDelivered(host, model.handedOver);
            } else {
                FUZZ_CHECK(g_callbacks == before);  // nothing new: no callback
            }
        }
        FUZZ_CHECK(test::SameStreamCounters(path.counters->Snapshot(), model.stats));
        FUZZ_CHECK(reassembler.ExpectedSegment() == model.Expected());
    }
    socket.Unpoison();
    // The counters add up.
    const IrcamStreamStats s = path.counters->Snapshot();
    FUZZ_CHECK(s.framesHandedOver == (s.framesCompleted + 1) / 2);
    FUZZ_CHECK(s.framesDelivered + s.handOversMerged + (model.fresh ? 1 : 0) == s.framesHandedOver);
    return 0;
}
