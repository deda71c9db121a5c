// ircam-stream: serves ircam cameras over RTSP, each as a palette picture
// for people (H.264) and as its 16-bit frames bit for bit for machines.
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "common/cli.h"
#include "server.h"

// Turns the command line into one stream::Options and hands it to stream::Run, which blocks until
// the server ends and gives the exit status. CLI11 writes the plain values straight into the
// options, while palette, range, isotherms, cameras and users arrive as text and are parsed
// afterwards. Each of those later checks that fails prints its reason and returns 2 before Run, so
// no port is opened and no camera started. The decision about who may play comes last, because it
// needs the bind address, the users file and --no-auth together.
int main(int argc, char** argv) {
    using namespace ircam;
    stream::Options o;
    std::vector<std::string> cameraTexts{"127.0.0.2"}, oldFolders;
    std::string palette = "iron", range, usersFile;
    std::vector<std::string> isotherms;
    bool noAuth = false;
    CLI::App app{"ircam-stream: RTSP streams of ircam cameras. Each camera N (1, 2, ... in the order given) is\n"
                 "served as\n"
                 "  rtsp://<bind>:<port>/camN              palette picture, H.264\n"
                 "  rtsp://<bind>:<port>/camN/radiometric  the GRAY16_LE frames bit for bit (rtpgstpay)\n"
                 "for any number of clients.",
                 "ircam-stream"};
    // Applies only to options added after it, so it has to stay ahead of the first add_option.
    // Options whose variable starts empty override the captured default with default_str, so that
    // --help says what empty means.
    app.option_defaults()->always_capture_default();
    app.add_option("--camera", cameraTexts,
                   "A camera as ADDRESS[:FOLDER]: its address and the folder of its calibration files (default: "
                   "the library's folder); repeat it for several cameras, served as cam1, cam2, ... in this order "
                   "(the simulator's default source is 127.0.0.2)")
        ->expected(1)
        ->take_all();
    // The old spelling of the folders, refused with the way to give them.
    app.add_option("--calibration-folder", oldFolders)->group("");
    app.add_option("--ambient", o.ambient,
                   "Ambient temperature, degrees C: selects the calibration and is the room reference")
        ->check(CLI::Range(5.0, 40.0));
    tools::AddObjectParameterOptions(app, o.object);
    app.add_option("--bind", o.bind,
                   "Address the server listens on (127.0.0.1: this machine only; 0.0.0.0: every network of this "
                   "machine). Beyond the loopback it needs --users-file or --no-auth");
    app.add_option("--port", o.port, "RTSP port")->check(CLI::Range(1, 65535));
    CLI::Option* users =
        app.add_option("--users-file", usersFile,
                       "File of the users who may play the streams (digest authentication), one NAME:PASSWORD a "
                       "line, '#' begins a comment; only its owner may read it (chmod 600). Needed unless --bind is "
                       "a loopback address")
            ->default_str("none");
    app.add_flag("--no-auth", noAuth,
                 "Serve everyone who reaches the port, without a users file, also where --bind is not a loopback "
                 "address")
        ->excludes(users);
    app.add_option("--tls-certificate", o.tlsCertificate,
                   "Serve RTSPS (rtsps://) with this PEM certificate; its private key in the same file (then only "
                   "its owner may read it) or in --tls-key")
        ->check(CLI::ExistingFile)
        ->default_str("none: plain RTSP");
    app.add_option("--tls-key", o.tlsKey, "PEM private key of --tls-certificate; only its owner may read it")
        ->check(CLI::ExistingFile)
        ->needs("--tls-certificate")
        ->default_str("in the certificate's file");
    app.add_option("--palette", palette, "Palette of the picture: iron, inferno or gray");
    app.add_option("--range", range,
                   "Temperature range of the palette, LOW:HIGH in degrees C (default: each frame's own range)")
        ->default_str("auto");
    app.add_option("--isotherm", isotherms,
                   "Colour the pixels of a band of temperatures over the picture: above:LOW, below:HIGH or "
                   "within:LOW:HIGH in degrees C, optionally @RRGGBB (default @00FF00); repeatable, later over "
                   "earlier. Example: --isotherm above:60@FF00FF")
        ->expected(1)
        ->take_all()
        ->default_str("none");
    app.add_option("--bitrate", o.bitrate, "H.264 bit rate, kbit/s")->check(CLI::Range(100, 100000));
    app.add_option("--timeout", o.timeout, "Seconds without a frame before a warning, twice as long before the end")
        ->check(CLI::Range(0.1, 3600.0));
    // Fractions count: Run turns the seconds into milliseconds, so 0.5 stops after 500 ms. At 0 it
    // sets no timer.
    app.add_option("--duration", o.duration, "Seconds to serve (0: until Ctrl-C)")->check(CLI::NonNegativeNumber);
    app.add_option("--frame-log", o.frameLog,
                   "Write one line per frame each camera produced: camera, offset, FNV-1a 64 of its bytes (to check "
                   "what a receiver got)")
        ->default_str("none");
    if (auto rc = tools::ParseCommandLine(app, argc, argv, "ircam-stream", " (--help lists the options)")) return *rc;
    if (!tools::ParsePalette(palette, &o.palette)) {
        std::fprintf(stderr, "ircam-stream: unknown palette \"%s\" (iron, inferno, gray)\n", palette.c_str());
        return 2;
    }
    if (!oldFolders.empty()) {
        std::fprintf(stderr, "ircam-stream: --calibration-folder is no more: give each camera's folder with its "
                             "address, --camera ADDRESS:FOLDER\n");
        return 2;
    }
    // No --range and the word auto mean the same: fixedRange stays false and each frame is scaled
    // by its own gray values. A fixed range needs LOW below HIGH, since PaletteIndexOfGrays
    // divides by the difference: with 20:40 the scale is 255 / 20 = 12.75, and 30 degrees gets
    // palette index 128.
    o.fixedRange = !range.empty() && range != "auto";
    if (o.fixedRange && !tools::ParseTemperatureRange(range, &o.rangeLow, &o.rangeHigh)) {
        std::fprintf(stderr, "ircam-stream: --range: '%s' is not LOW:HIGH in degrees C with LOW below HIGH\n",
                     range.c_str());
        return 2;
    }
    // Kept in the order given, on which the rule that a later band covers an earlier one rests.
    for (const std::string& text : isotherms) {
        tools::Isotherm isotherm;
        std::string error;
        if (!tools::ParseIsotherm(text, &isotherm, &error)) {
            std::fprintf(stderr, "ircam-stream: --isotherm: %s\n", error.c_str());
            return 2;
        }
        o.isotherms.push_back(isotherm);
    }
    std::set<std::string> addresses;
    for (const std::string& text : cameraTexts) {
        tools::CameraArgument camera;
        std::string error;
        if (!tools::ParseCameraArgument(text, &camera, &error)) {
            std::fprintf(stderr, "ircam-stream: --camera: %s\n", error.c_str());
            return 2;
        }
        // Only the address is compared, so the same camera with two different folders is refused
        // too.
        if (!addresses.insert(camera.address).second) {
            std::fprintf(stderr, "ircam-stream: --camera: %s is given twice\n", camera.address.c_str());
            return 2;
        }
        // The position here becomes the mount number: Run serves the first entry as /cam1, the
        // second as /cam2.
        o.cameras.push_back({camera.address, camera.folder});
    }
    // Asks whether the option was given, not whether its text is empty, so an empty file name
    // still goes to ReadUsersFile instead of counting as no users file. Users given this way are
    // required on a loopback address as well.
    if (users->count() > 0) {
        std::string error;
        if (!stream::ReadUsersFile(usersFile, &o.users, &error)) {
            std::fprintf(stderr, "ircam-stream: %s\n", error.c_str());
            return 2;
        }
    } else if (!noAuth && !stream::IsLoopbackAddress(o.bind)) {
        // A host name ends here too, even localhost, because IsLoopbackAddress accepts literal
        // addresses only.
        std::fprintf(stderr,
                     "ircam-stream: --bind %s lets other machines reach the streams, so it needs --users-file FILE "
                     "(who may play them; see --help), or --no-auth to serve everyone who reaches the port\n",
                     o.bind.c_str());
        return 2;
    } else if (noAuth && !stream::IsLoopbackAddress(o.bind)) {
        // Only a notice: the server still starts.
        std::fprintf(stderr, "ircam-stream: --no-auth: everyone who reaches %s port %d may watch the streams\n",
                     o.bind.c_str(), o.port);
    }
    // Run keeps a pointer to o for its callbacks, so o must live until Run returns.
    return stream::Run(o);
}
