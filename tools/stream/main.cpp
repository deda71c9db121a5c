// ircam-stream: serves ircam cameras over RTSP, each as a palette picture
// for people (H.264) and as its 16-bit frames bit for bit for machines.
#include <cstdio>
#include <string>
#include <vector>

#include "common/cli.h"
#include "server.h"

int main(int argc, char** argv) {
    using namespace ircam;
    stream::Options o;
    std::vector<std::string> addresses, folders;
    std::string palette = "iron", range, usersFile;
    std::vector<std::string> isotherms;
    bool noAuth = false;
    CLI::App app{"ircam-stream: RTSP streams of ircam cameras. Each camera N (in the order given) is served as\n"
                 "  rtsp://<bind>:<port>/camN              palette picture, H.264\n"
                 "  rtsp://<bind>:<port>/camN/radiometric  the GRAY16_LE frames bit for bit (rtpgstpay)\n"
                 "for any number of clients."};
    app.add_option("--camera", addresses, "A camera's address (repeat for several cameras)")->required();
    app.add_option("--calibration-folder", folders,
                   "Calibration folder of each camera, in the order of --camera (default: the library's folder)");
    app.add_option("--ambient", o.ambient, "Ambient temperature, degrees C (5 to 40)");
    app.add_option("--bind", o.bind,
                   "Address the server listens on (default 127.0.0.1, this machine only; 0.0.0.0 for every "
                   "network of this machine). Beyond the loopback it needs --users-file or --no-auth");
    app.add_option("--port", o.port, "RTSP port")->check(CLI::Range(1, 65535));
    CLI::Option* users = app.add_option(
        "--users-file", usersFile,
        "File of the users who may play the streams (digest authentication), one NAME:PASSWORD a line, '#' "
        "begins a comment; only its owner may read it (chmod 600). Needed unless --bind is a loopback address");
    app.add_flag("--no-auth", noAuth,
                 "Serve everyone who reaches the port, without a users file, also where --bind is not a loopback "
                 "address")
        ->excludes(users);
    app.add_option("--tls-certificate", o.tlsCertificate,
                   "Serve RTSPS (rtsps://) with this PEM certificate; its private key in the same file (then only "
                   "its owner may read it) or in --tls-key")
        ->check(CLI::ExistingFile);
    app.add_option("--tls-key", o.tlsKey, "PEM private key of --tls-certificate; only its owner may read it")
        ->check(CLI::ExistingFile)
        ->needs("--tls-certificate");
    app.add_option("--palette", palette, "Palette of the picture: iron, inferno or gray");
    app.add_option("--range", range, "Gray range of the palette, LOW:HIGH (default: each frame's own range)");
    app.add_option("--isotherm", isotherms,
                   "Colour the pixels of a band of temperatures over the picture: above:LOW, below:HIGH or "
                   "within:LOW:HIGH in degrees C, optionally @RRGGBB (default @00FF00); repeatable, later over "
                   "earlier. Example: --isotherm above:60@FF00FF")
        ->expected(1)
        ->take_all();
    app.add_option("--bitrate", o.bitrate, "H.264 bit rate, kbit/s")->check(CLI::Range(100, 100000));
    app.add_option("--timeout", o.timeout, "Seconds without a frame before a warning, twice as long before the end")
        ->check(CLI::Range(0.1, 3600.0));
    app.add_option("--duration", o.duration, "Seconds to serve (0: until Ctrl-C)")->check(CLI::NonNegativeNumber);
    app.add_option("--frame-log", o.frameLog,
                   "Write one line per frame each camera produced: camera, offset, FNV-1a 64 of its bytes (to check "
                   "what a receiver got)");
    if (auto rc = tools::ParseCommandLine(app, argc, argv, "ircam-stream", " (--help lists the options)")) return *rc;
    if (!tools::ParsePalette(palette, &o.palette)) {
        std::fprintf(stderr, "ircam-stream: unknown palette \"%s\" (iron, inferno, gray)\n", palette.c_str());
        return 2;
    }
    if (!range.empty() && (std::sscanf(range.c_str(), "%d:%d", &o.rangeLow, &o.rangeHigh) != 2 ||
                           o.rangeLow < 0 || o.rangeHigh > 65535 || o.rangeLow >= o.rangeHigh)) {
        std::fprintf(stderr, "ircam-stream: --range wants LOW:HIGH with 0 <= LOW < HIGH <= 65535\n");
        return 2;
    }
    for (const std::string& text : isotherms) {
        tools::Isotherm isotherm;
        std::string error;
        if (!tools::ParseIsotherm(text, &isotherm, &error)) {
            std::fprintf(stderr, "ircam-stream: --isotherm: %s\n", error.c_str());
            return 2;
        }
        o.isotherms.push_back(isotherm);
    }
    if (folders.size() > addresses.size()) {
        std::fprintf(stderr, "ircam-stream: more --calibration-folder than --camera\n");
        return 2;
    }
    if (users->count() > 0) {
        std::string error;
        if (!stream::ReadUsersFile(usersFile, &o.users, &error)) {
            std::fprintf(stderr, "ircam-stream: %s\n", error.c_str());
            return 2;
        }
    } else if (!noAuth && !stream::IsLoopbackAddress(o.bind)) {
        std::fprintf(stderr,
                     "ircam-stream: --bind %s lets other machines reach the streams, so it needs --users-file FILE "
                     "(who may play them; see --help), or --no-auth to serve everyone who reaches the port\n",
                     o.bind.c_str());
        return 2;
    } else if (noAuth && !stream::IsLoopbackAddress(o.bind)) {
        std::fprintf(stderr, "ircam-stream: --no-auth: everyone who reaches %s port %d may watch the streams\n",
                     o.bind.c_str(), o.port);
    }
    for (size_t i = 0; i < addresses.size(); ++i)
        o.cameras.push_back({addresses[i], i < folders.size() ? folders[i] : std::string()});
    return stream::Run(o);
}
