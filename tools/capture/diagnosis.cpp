// diagnosis.cpp - ircam-capture's explanations.
#include "diagnosis.h"

#include <arpa/inet.h>

#include <cstdio>
#include <iostream>

#include "common/camera_port.h"

namespace ircam::capture {

void DiagnoseOpenFailure() {
    std::cerr << "ircam-capture: the library could not open the device session." << std::endl;
    if (tools::ProbeCameraPort() == tools::CameraPortState::Taken)
        std::cerr << "  UDP port 6351 is taken by another program; find it with: ss -ulpn 'sport = :6351'"
                  << std::endl;
}

std::string CalibrationInUse(const IrcamCalibrationStatus& status, const std::string& libraryDir, bool* none) {
    *none = status.source == IRCAM_CALIBRATION_NONE;
    char text[3 * IRCAM_CALIBRATION_NAME_SIZE];
    switch (status.source) {
        case IRCAM_CALIBRATION_FILE:
            std::snprintf(text, sizeof text, "%.1f C from %s", status.ambientTemperature, status.fileName[0]);
            return text;
        case IRCAM_CALIBRATION_INTERPOLATED:
            std::snprintf(text, sizeof text, "%.1f C interpolated between %s (%.1f C) and %s (%.1f C)",
                          status.ambientTemperature, status.fileName[0], status.fileTemperature[0],
                          status.fileName[1], status.fileTemperature[1]);
            return text;
        default: break;
    }
    // Without a numbered file the working directory may be the reason.
    const std::string note = RealPath(".") != RealPath(libraryDir)
                                 ? " (numbered files are found only when the working directory is the library's folder)"
                                 : "";
    if (status.source == IRCAM_CALIBRATION_DEFAULT_FILE)
        return std::string(status.fileName[0]) + ", the default set" + note;
    return "none: no kivset*.kiv could be loaded from " + libraryDir + note;
}

void DiagnoseNoFrame(const IrcamStreamStats& st, const Options& o) {
    std::cerr << "ircam-capture: no frame arrived within " << o.timeout << " s." << std::endl;
    // A camera address on this machine's loopback is the library's own
    // socket too: its start command comes back as one foreign datagram.
    uint64_t echo = 0;
    in_addr a{};
    if (inet_pton(AF_INET, o.camera.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127 &&
        st.ignoredForeignSource > 0)
        echo = 1;
    if (st.datagramsReceived - echo == 0) {
        std::cerr << "  No datagram reached UDP port 6351. Check that the camera (or ircam-sim) is running and\n"
                     "  streams to this machine, that nothing filters UDP port 6351, and for a real camera that\n"
                     "  it is powered and on this network (it starts streaming on the start command sent to "
                  << o.camera << ")." << std::endl;
        return;
    }
    std::cerr << "  " << st.datagramsReceived - echo << " datagrams arrived: " << st.ignoredForeignSource - echo
              << " from another address than " << o.camera << ", " << st.ignoredNotFrame << " not frame datagrams, "
              << st.ignoredBadLength << " too short, " << st.ignoredBadSegment << " with a bad segment index; "
              << st.framesCompleted << " frames completed, " << st.framesDropped << " dropped." << std::endl;
    if (st.ignoredForeignSource > echo && (st.ignoredForeignSource - echo) * 2 >= st.datagramsReceived - echo)
        std::cerr << "  Most datagrams come from another address: give the camera's address with --camera\n"
                     "  (ircam-sim sends from 127.0.0.2 unless told otherwise)." << std::endl;
    if (st.framesDropped > 0 && st.framesCompleted == 0)
        std::cerr << "  Every frame lost datagrams on the way. The socket's receive buffer is "
                  << st.receiveBufferBytes << " bytes; raise net.core.rmem_max, check the network." << std::endl;
}

}  // namespace ircam::capture
