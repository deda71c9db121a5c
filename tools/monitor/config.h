// config.h - the monitoring station's configuration file (YAML): the
// broker, the cameras with their regions and alarm rules, the publishing
// rate, the clips and the log (docs/monitor.md lists every key).
//
// LoadConfig reads a file and checks all of it: every key is known, every
// value of its type and range, every region and rule in the shared text
// syntax (tools/common/region_text.h), every region inside the frame, every
// rule naming a region of its camera, every camera name and address unique.
// Each problem is one line "FILE:LINE: KEY: what is wrong", KEY the full
// path of the key (cameras[1].regions[0]); all of them are reported, not
// only the first.
#ifndef IRCAM_TOOLS_MONITOR_CONFIG_H
#define IRCAM_TOOLS_MONITOR_CONFIG_H

#include <cstdint>
#include <string>
#include <vector>

#include "common/region_text.h"
#include "ircam.h"

namespace ircam::monitor {

struct TlsSettings {
    std::string caFile;    // empty: no TLS
    std::string certFile;  // the client certificate, optional (with keyFile)
    std::string keyFile;
};

struct BrokerConfig {
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string prefix = "ircam";
    int keepaliveSeconds = 30;
    TlsSettings tls;
    std::string credentialsFile;  // empty: IRCAM_MQTT_USER / IRCAM_MQTT_PASSWORD, or none
    bool allowPlainRemote = false;
    bool homeAssistant = false;
};

// The browser viewer beside the station (read at start only). Port 0: not
// served unless the command line gives one (--view PORT).
struct ViewConfig {
    std::string address = "127.0.0.1";  // beyond the loopback only with usersFile and certificate
    int port = 0;
    std::string usersFile;    // NAME:PASSWORD a line, its owner's alone
    std::string certificate;  // PEM, with the key in it or in keyFile
    std::string keyFile;
};

struct CameraConfig {
    std::string name;
    std::string address;
    std::string calibration;  // the calibration folder
    bool hasObject = false;   // object parameters given; else the library's defaults
    IrcamObjectParameters object{1.0f, 24.0f, 24.0f, 1.0f};
    int streamTimeoutMs = 2000;
    std::vector<std::string> regionTexts;  // as written, for comparing two files
    std::vector<std::string> ruleTexts;
    std::vector<tools::NamedRegion> regions;
    std::vector<tools::NamedRule> rules;
    int line = 0;  // where the camera starts in the file
};

struct Config {
    std::string stationName;
    std::string stateFolder = "/var/lib/ircam-monitor";
    BrokerConfig broker;
    double statisticsIntervalSeconds = 1.0;
    int eventQueue = 10000;
    std::string clipsFolder = "/var/lib/ircam-monitor/clips";
    double clipBeforeSeconds = 30.0;
    double clipAfterSeconds = 30.0;
    bool journal = false;
    ViewConfig view;
    std::vector<CameraConfig> cameras;
};

// Reads and checks path. True with *out filled when the file is good; else
// false with one line per problem in *errors ("FILE:LINE: KEY: reason")
// and *out untouched. journalAvailable false (a program built without
// libsystemd) refuses log.journal: true.
bool LoadConfig(const std::string& path, Config* out, std::vector<std::string>* errors,
                bool journalAvailable = true);
// The same from text; name stands for the file in the messages.
bool ParseConfig(const std::string& text, const std::string& name, Config* out, std::vector<std::string>* errors,
                 bool journalAvailable = true);

// Whether a camera's stream must be opened again (address, calibration or
// stream timeout differ), and whether its measurement (object parameters,
// regions, rules) differs.
bool SameStream(const CameraConfig& a, const CameraConfig& b);
bool SameMeasurement(const CameraConfig& a, const CameraConfig& b);

// Whether the viewer listens on the loopback only (127.0.0.0/8).
bool ViewOnLoopback(const ViewConfig& view);
// Why the viewer cannot be served as view says (beyond the loopback
// without a users file and a certificate), or "" when it can.
std::string ViewProblem(const ViewConfig& view);

}  // namespace ircam::monitor

#endif  // IRCAM_TOOLS_MONITOR_CONFIG_H
