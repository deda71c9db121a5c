// diagnosis.cpp - ircam-capture's explanations.
#include "diagnosis.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "common/calibration_status.h"
#include "common/units.h"

namespace ircam::capture {

uint64_t LoopbackCameras(const std::vector<CameraEntry>& cameras) {
    uint64_t count = 0;
    for (const CameraEntry& c : cameras) {
        in_addr a{};
        if (inet_pton(AF_INET, c.address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127) ++count;
    }
    return count;
}

// Sets *none on every path, so the pointer must be valid. A numbered or interpolated set returns
// the plain description; the default file and no calibration at all can also get the
// working-directory note, which needs both listedHere and two differing folders.
std::string CalibrationInUse(const IrcamCalibrationStatus& status, const std::string& folder, bool listedHere,
                             bool* none) {
    *none = status.source == IRCAM_CALIBRATION_NONE;
    const std::string words = tools::DescribeCalibration(status, tools::CalibrationWords::kTemperatures);
    if (status.source == IRCAM_CALIBRATION_FILE || status.source == IRCAM_CALIBRATION_INTERPOLATED) return words;
    // Without a numbered file the working directory may be the reason.
    const std::string note = listedHere && RealPath(".") != RealPath(folder)
                                 ? " (numbered files are found only when the working directory is the library's folder)"
                                 : "";
    if (status.source == IRCAM_CALIBRATION_DEFAULT_FILE) return words + note;
    return words + ": no kivset*.kiv could be loaded from " + folder + note;
}

void DiagnoseNoFrame(const IrcamStreamStats& own, uint64_t foreign, uint64_t echoes, const Options& o) {
    std::cerr << "ircam-capture: no frame arrived within " << tools::Seconds(o.timeout);
    if (o.handles) std::cerr << " from " << tools::CameraName(o.cameraNumber, o.camera);
    std::cerr << "." << std::endl;
    // What the port saw: the default camera's counters hold the foreign
    // datagrams already, a handle camera's only its own.
    IrcamStreamStats st = own;
    // The foreign datagrams go into the total as well as their own counter, because the
    // subtractions below take the foreign count to be part of the total.
    if (o.handles) {
        st.ignoredForeignSource = foreign;
        st.datagramsReceived += foreign;
    }
    // A camera address on this machine's loopback is the library's own
    // socket too: its start command comes back as one foreign datagram.
    const uint64_t echo = std::min(echoes, st.ignoredForeignSource);
    // With one datagram received, foreign and an echo, 1 - 1 = 0 counts as silence. The min above
    // keeps the unsigned foreign count from wrapping when fewer echoes came back than expected.
    if (st.datagramsReceived - echo == 0) {
        // The other open cameras' datagrams are theirs, not this one's.
        if (o.handles)
            std::cerr << "  No datagram from " << o.camera
                      << " (nor from an address no open camera has) reached UDP port 6351.\n";
        else
            std::cerr << "  No datagram reached UDP port 6351.";
        // The handle message ended its line, so this text starts with an indent; the other
        // continues on the same line.
        std::cerr << (o.handles ? "  Check" : " Check")
                  << " that the camera (or ircam-sim) is running and\n"
                     "  streams to this machine, that nothing filters UDP port 6351, and for a real camera that\n"
                     "  it is powered and on this network (it starts streaming on the start command sent to "
                  << o.camera << ")." << std::endl;
        return;
    }
    std::cerr << "  " << st.datagramsReceived - echo << " datagrams arrived: " << st.ignoredForeignSource - echo
              << " from another address than " << o.camera << ", " << st.ignoredNotFrame << " not frame datagrams, "
              << st.ignoredBadLength << " too short, " << st.ignoredBadSegment << " with a bad segment index; "
              << st.framesCompleted << " frames completed, " << st.framesDropped << " dropped." << std::endl;
    // Half is enough: 11 received, 6 foreign and 1 echo give 5 * 2 >= 10, so the hint appears. It
    // does not exclude the next one.
    if (st.ignoredForeignSource > echo && (st.ignoredForeignSource - echo) * 2 >= st.datagramsReceived - echo)
        std::cerr << "  Most datagrams come from another address: give the camera's address with --camera\n"
                     "  (ircam-sim sends from 127.0.0.2 unless told otherwise)." << std::endl;
    // A single completed frame suppresses this hint, since the text says that every frame lost
    // datagrams.
    if (st.framesDropped > 0 && st.framesCompleted == 0)
        std::cerr << "  Every frame lost datagrams on the way. The socket's receive buffer is "
                  << st.receiveBufferBytes << " bytes; raise net.core.rmem_max, check the network." << std::endl;
}

}  // namespace ircam::capture
