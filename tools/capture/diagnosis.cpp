// diagnosis.cpp - ircam-capture's explanations.
#include "diagnosis.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <vector>

namespace ircam::capture {

namespace {

bool PortTaken() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(6351);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    bool taken = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno == EADDRINUSE;
    close(fd);
    return taken;
}

std::vector<int> NumberedCalibrationFiles(const std::string& dir, bool* hasDefault) {
    std::vector<int> numbers;
    *hasDefault = false;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "kivset.kiv") *hasDefault = true;
            if (n.size() > 10 && n.compare(0, 6, "kivset") == 0 && n.compare(n.size() - 4, 4, ".kiv") == 0) {
                std::string digits = n.substr(6, n.size() - 10);
                if (!digits.empty() && std::all_of(digits.begin(), digits.end(), ::isdigit))
                    numbers.push_back(std::stoi(digits));
            }
        }
        closedir(d);
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

}  // namespace

void DiagnoseOpenFailure() {
    std::cerr << "ircam-capture: the library could not open the device session." << std::endl;
    if (PortTaken())
        std::cerr << "  UDP port 6351 is taken by another program; find it with: ss -ulpn 'sport = :6351'"
                  << std::endl;
}

std::string CalibrationInUse(const std::string& libraryDir, bool* none) {
    bool hasDefault = false;
    std::vector<int> numbers = NumberedCalibrationFiles(libraryDir, &hasDefault);
    bool sameDir = RealPath(".") == RealPath(libraryDir);
    *none = false;
    if (sameDir && !numbers.empty()) {
        if (std::find(numbers.begin(), numbers.end(), 240) != numbers.end()) return "24.0 C from kivset240.kiv";
        std::vector<int> usable;
        for (int n : numbers)
            if (n >= 51 && n <= 399) usable.push_back(n);
        if (!usable.empty()) {
            std::string list;
            for (int n : usable) list += " kivset" + std::to_string(n) + ".kiv";
            return "24.0 C interpolated from the nearest of" + list;
        }
    }
    std::string note = !sameDir && !numbers.empty()
                           ? " (numbered files are found only when the working directory is the library's folder)"
                           : "";
    if (hasDefault) return "kivset.kiv, the default set" + note;
    *none = true;
    return "none: no kivset*.kiv in " + libraryDir + note;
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
