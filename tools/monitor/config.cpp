// config.cpp - the station's file through yaml-cpp, checked key by key.
#include "config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>

#include <yaml-cpp/yaml.h>

namespace ircam::monitor {
namespace {

// Pixel coordinates run from 0 to width - 1 and 0 to height - 1. The message in ReadCamera spells
// out 511 and 639 by hand, so it has to change together with these two.
constexpr int kFrameWidth = 512;
constexpr int kFrameHeight = 640;

// Collects the problems of one file, each with the line of the node it is about.
class Checker {
public:
    // The vector is borrowed, not owned: it must outlive the Checker, and each reported problem is
    // appended to it at once.
    Checker(std::string name, std::vector<std::string>* errors) : name_(std::move(name)), errors_(errors) {}

    void Error(const YAML::Node& node, const std::string& key, const std::string& what) {
        int line = node.IsDefined() ? node.Mark().line + 1 : 0;
        ErrorAt(line, key, what);
    }
    // ParseConfig sorts on the number straight after "NAME:", so that start of the message must
    // keep its form.
    void ErrorAt(int line, const std::string& key, const std::string& what) {
        std::ostringstream s;
        s << name_ << ":" << (line > 0 ? line : 1) << ": " << key << ": " << what;
        errors_->push_back(s.str());
    }
    bool Failed() const { return !errors_->empty(); }

    // node must be a map whose keys are all in allowed; false (reported) when it is not a map.
    bool Map(const YAML::Node& node, const std::string& path, std::initializer_list<const char*> allowed) {
        if (!node.IsMap()) {
            Error(node, path, "must be a mapping of keys");
            return false;
        }
        // An unknown key is reported on its own line but does not fail the map, so the known keys
        // beside it are still read and checked. A key that is itself a list or map shows as "?".
        for (const auto& item : node) {
            const std::string key = item.first.IsScalar() ? item.first.Scalar() : std::string("?");
            bool known = false;
            for (const char* a : allowed) known = known || key == a;
            if (!known) Error(item.first, Join(path, key), "unknown key");
        }
        return true;
    }

    // The root has the empty path, so its keys appear without a leading dot: "" and "broker" give
    // "broker", then "broker" and "port" give "broker.port".
    static std::string Join(const std::string& path, const std::string& key) {
        return path.empty() ? key : path + "." + key;
    }

    // The scalar under key of map (nullptr when absent); a key present but
    // not a scalar is reported.
    bool Scalar(const YAML::Node& map, const std::string& path, const char* key, YAML::Node* out, bool required) {
        YAML::Node n = map[key];
        // A key written with nothing after it ("port:") is null and counts as absent: the default
        // stays, or "missing" is reported on the line of the enclosing map when the key is
        // required.
        if (!n.IsDefined() || n.IsNull()) {
            if (required) Error(map, Join(path, key), "missing");
            return false;
        }
        if (!n.IsScalar()) {
            Error(n, Join(path, key), "must be a single value");
            return false;
        }
        *out = n;
        return true;
    }

    // The target is written on success only. An absent, empty or wrongly shaped value therefore
    // leaves the default from config.h in place, and the other readers here keep to the same rule.
    void String(const YAML::Node& map, const std::string& path, const char* key, std::string* out, bool required) {
        YAML::Node n;
        if (!Scalar(map, path, key, &n, required)) return;
        if (n.Scalar().empty()) {
            Error(n, Join(path, key), "must not be empty");
            return;
        }
        *out = n.Scalar();
    }

    // The bounds are inclusive. They must lie within the range of int, since the checked long is
    // narrowed without another test.
    void Int(const YAML::Node& map, const std::string& path, const char* key, int* out, long lo, long hi,
             bool required = false) {
        YAML::Node n;
        if (!Scalar(map, path, key, &n, required)) return;
        const std::string& t = n.Scalar();
        char* end = nullptr;
        errno = 0;
        long v = std::strtol(t.c_str(), &end, 10);
        // strtol stops at the first character it cannot use, so "80x" leaves end on 'x' and is
        // refused. The empty text needs its own test because end is then already on the closing
        // null, and errno catches numbers too big for a long.
        if (t.empty() || *end != '\0' || errno != 0) {
            Error(n, Join(path, key), "'" + t + "' is not a whole number");
        } else if (v < lo || v > hi) {
            Error(n, Join(path, key), t + " is outside " + std::to_string(lo) + " to " + std::to_string(hi));
        } else {
            *out = static_cast<int>(v);
        }
    }

    void Number(const YAML::Node& map, const std::string& path, const char* key, double* out, double lo, double hi,
                bool required = false) {
        YAML::Node n;
        if (!Scalar(map, path, key, &n, required)) return;
        float v = 0;
        if (!tools::ParseFloat(n.Scalar(), &v)) {
            Error(n, Join(path, key), "'" + n.Scalar() + "' is not a number");
        } else if (v < lo || v > hi) {
            Error(n, Join(path, key), n.Scalar() + " is outside " + tools::FormatFloat(static_cast<float>(lo)) +
                                          " to " + tools::FormatFloat(static_cast<float>(hi)));
        } else {
            *out = std::stod(n.Scalar());
        }
    }

    // Goes through Number with the present value as the start, so an absent or refused key hands
    // the same value back.
    void Float(const YAML::Node& map, const std::string& path, const char* key, float* out, double lo, double hi) {
        double v = *out;
        Number(map, path, key, &v, lo, hi);
        *out = static_cast<float>(v);
    }

    // Takes exactly the words true and false; other YAML spellings such as yes, on or True are
    // reported.
    void Bool(const YAML::Node& map, const std::string& path, const char* key, bool* out) {
        YAML::Node n;
        if (!Scalar(map, path, key, &n, false)) return;
        const std::string& t = n.Scalar();
        if (t == "true") {
            *out = true;
        } else if (t == "false") {
            *out = false;
        } else {
            Error(n, Join(path, key), "'" + t + "' is not true or false");
        }
    }

private:
    std::string name_;
    std::vector<std::string>* errors_;
};

bool ValidName(const std::string& s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Reads a required name into a local first, so that a name with forbidden characters never reaches
// the configuration. An empty local means String has already reported the problem, and a second
// message would only repeat it.
void Name(Checker& c, const YAML::Node& map, const std::string& path, const char* key, std::string* out) {
    std::string s;
    c.String(map, path, key, &s, true);
    if (s.empty()) return;
    if (!ValidName(s)) {
        c.Error(map[key], Checker::Join(path, key), "'" + s + "' must be 1 to 64 letters, digits, '-' or '_'");
        return;
    }
    *out = s;
}

// Tells by the text alone and resolves nothing: a host name other than localhost counts as remote
// even if it would resolve to 127.0.0.1.
bool IsLoopback(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
    return (ntohl(a.s_addr) >> 24) == 127;
}

void ReadStation(Checker& c, const YAML::Node& root, Config* cfg) {
    YAML::Node s = root["station"];
    if (!s.IsDefined()) {
        c.ErrorAt(1, "station", "missing");
        return;
    }
    if (!c.Map(s, "station", {"name", "state_folder"})) return;
    Name(c, s, "station", "name", &cfg->stationName);
    c.String(s, "station", "state_folder", &cfg->stateFolder, false);
}

void ReadBroker(Checker& c, const YAML::Node& root, Config* cfg) {
    YAML::Node b = root["broker"];
    if (!b.IsDefined()) {
        c.ErrorAt(1, "broker", "missing");
        return;
    }
    if (!c.Map(b, "broker",
               {"host", "port", "prefix", "keepalive_seconds", "tls", "credentials_file", "allow_plain_remote",
                "home_assistant"}))
        return;
    BrokerConfig& k = cfg->broker;
    c.String(b, "broker", "host", &k.host, true);
    c.Int(b, "broker", "port", &k.port, 1, 65535);
    c.String(b, "broker", "prefix", &k.prefix, false);
    // '+' and '#' are the wildcards of MQTT subscriptions and may not stand in a topic that is
    // published to. front() and back() need a non-empty string, which holds because String refuses
    // an empty value and the default is "ircam".
    if (k.prefix.find_first_of("+#") != std::string::npos || k.prefix.front() == '/' || k.prefix.back() == '/') {
        c.Error(b["prefix"], "broker.prefix", "'" + k.prefix + "' must not hold '+' or '#' nor start or end with '/'");
    }
    c.Int(b, "broker", "keepalive_seconds", &k.keepaliveSeconds, 5, 3600);
    c.String(b, "broker", "credentials_file", &k.credentialsFile, false);
    c.Bool(b, "broker", "allow_plain_remote", &k.allowPlainRemote);
    c.Bool(b, "broker", "home_assistant", &k.homeAssistant);
    YAML::Node t = b["tls"];
    // A tls key left empty is the same as none: caFile stays empty, which means a plain
    // connection. Once the block has content, ca_file is required.
    if (t.IsDefined() && !t.IsNull() && c.Map(t, "broker.tls", {"ca_file", "cert_file", "key_file"})) {
        c.String(t, "broker.tls", "ca_file", &k.tls.caFile, true);
        c.String(t, "broker.tls", "cert_file", &k.tls.certFile, false);
        c.String(t, "broker.tls", "key_file", &k.tls.keyFile, false);
        // True when exactly one of the two is empty; both given or both left out is fine.
        if (k.tls.certFile.empty() != k.tls.keyFile.empty()) {
            c.Error(t, "broker.tls", "cert_file and key_file go together");
        }
    }
    if (k.tls.caFile.empty() && !k.allowPlainRemote && !k.host.empty() && !IsLoopback(k.host)) {
        c.Error(b["host"], "broker.host",
                "'" + k.host + "' is beyond the loopback: give tls, or allow_plain_remote: true for a plain connection");
    }
}

// These three sections are optional. The tests run from left to right, so Map sees a section only
// when it has content, and an absent or empty one keeps its defaults without a message.
void ReadPublishClipsLog(Checker& c, const YAML::Node& root, Config* cfg) {
    YAML::Node p = root["publish"];
    if (p.IsDefined() && !p.IsNull() && c.Map(p, "publish", {"statistics_interval_seconds", "event_queue"})) {
        c.Number(p, "publish", "statistics_interval_seconds", &cfg->statisticsIntervalSeconds, 0.05, 3600);
        c.Int(p, "publish", "event_queue", &cfg->eventQueue, 1, 1000000);
    }
    YAML::Node k = root["clips"];
    if (k.IsDefined() && !k.IsNull() && c.Map(k, "clips", {"folder", "before_seconds", "after_seconds"})) {
        c.String(k, "clips", "folder", &cfg->clipsFolder, false);
        c.Number(k, "clips", "before_seconds", &cfg->clipBeforeSeconds, 0, 600);
        c.Number(k, "clips", "after_seconds", &cfg->clipAfterSeconds, 0, 3600);
    }
    YAML::Node l = root["log"];
    if (l.IsDefined() && !l.IsNull() && c.Map(l, "log", {"journal"})) c.Bool(l, "log", "journal", &cfg->journal);
}

void ReadView(Checker& c, const YAML::Node& root, Config* cfg) {
    YAML::Node v = root["view"];
    if (!v.IsDefined() || v.IsNull() || !c.Map(v, "view", {"address", "port", "users_file", "certificate", "key_file"}))
        return;
    ViewConfig& k = cfg->view;
    c.String(v, "view", "address", &k.address, false);
    c.Int(v, "view", "port", &k.port, 1, 65535);
    c.String(v, "view", "users_file", &k.usersFile, false);
    c.String(v, "view", "certificate", &k.certificate, false);
    c.String(v, "view", "key_file", &k.keyFile, false);
    in_addr parsed{};
    // The address must be numeric, so "localhost" is refused here although IsLoopback knows it.
    // ViewProblem is asked only about an address that parsed, which gives one message for one
    // cause, and it needs usersFile and certificate to be read before it.
    if (inet_pton(AF_INET, k.address.c_str(), &parsed) != 1) {
        c.Error(v["address"], "view.address", "'" + k.address + "' is not a dotted IPv4 address");
    } else if (const std::string problem = ViewProblem(k); !problem.empty()) {
        c.Error(v["address"], "view.address", problem);
    }
}

// Checks the corner points against the inclusive limits: x = 511 is inside, x = 512 is not. A
// region without points passes.
bool InsideFrame(const IrcamRegion& r) {
    for (int32_t i = 0; i < r.pointCount; ++i) {
        const IrcamPoint& p = r.points[i];
        if (p.x < 0 || p.y < 0 || p.x > kFrameWidth - 1 || p.y > kFrameHeight - 1) return false;
    }
    return true;
}

// The items of a list of strings under key; each with its line.
bool Items(Checker& c, const YAML::Node& cam, const std::string& path, const char* key,
           std::vector<std::pair<std::string, YAML::Node>>* out) {
    YAML::Node list = cam[key];
    // No list is a good, empty list: true, with nothing added to out.
    if (!list.IsDefined() || list.IsNull()) return true;
    if (!list.IsSequence()) {
        c.Error(list, Checker::Join(path, key), "must be a list of items");
        return false;
    }
    bool ok = true;
    // Goes on after a bad item so that each one gets its own message; the good ones still reach
    // out, and the result is false if there was a problem with any.
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string item = Checker::Join(path, key) + "[" + std::to_string(i) + "]";
        if (!list[i].IsScalar()) {
            c.Error(list[i], item, "must be one item of text");
            ok = false;
            continue;
        }
        out->emplace_back(list[i].Scalar(), list[i]);
    }
    // The library's region limit is applied to whichever list is read, so it bounds the alarms as
    // well as the regions.
    if (list.size() > IRCAM_MAX_REGIONS) {
        c.Error(list, Checker::Join(path, key), "more than " + std::to_string(IRCAM_MAX_REGIONS) + " items");
        ok = false;
    }
    return ok;
}

// Fills cam as far as the file allows and reports the rest through the Checker. The order matters
// towards the end: the alarm rules are parsed against cam->regions, so the regions have to be
// complete first.
void ReadCamera(Checker& c, const YAML::Node& n, const std::string& path, CameraConfig* cam) {
    // Set before anything can return early, because ReadCameras quotes this line when a later
    // camera repeats the name or address.
    cam->line = n.Mark().line + 1;
    if (!c.Map(n, path,
               {"name", "address", "calibration", "object", "stream_timeout_ms", "regions", "alarms"}))
        return;
    Name(c, n, path, "name", &cam->name);
    c.String(n, path, "address", &cam->address, true);
    in_addr a{};
    // An empty address was already reported by String, so it is not also called malformed.
    if (!cam->address.empty() && inet_pton(AF_INET, cam->address.c_str(), &a) != 1) {
        c.Error(n["address"], path + ".address", "'" + cam->address + "' is not a dotted IPv4 address");
    }
    c.String(n, path, "calibration", &cam->calibration, false);
    c.Int(n, path, "stream_timeout_ms", &cam->streamTimeoutMs, 100, 3600000);
    YAML::Node o = n["object"];
    const std::string op = path + ".object";
    if (o.IsDefined() && !o.IsNull() && c.Map(o, op, {"emissivity", "reflected", "atmosphere", "transmission"})) {
        // Records that the block was given, whatever its values; keys left out of it keep the
        // defaults of CameraConfig.
        cam->hasObject = true;
        c.Float(o, op, "emissivity", &cam->object.emissivity, 0.01, 1);
        c.Float(o, op, "reflected", &cam->object.reflectedTemperature, -273.15, 3000);
        c.Float(o, op, "atmosphere", &cam->object.atmosphereTemperature, -273.15, 3000);
        c.Float(o, op, "transmission", &cam->object.atmosphereTransmission, 0.01, 1);
    }

    std::vector<std::pair<std::string, YAML::Node>> regionItems, ruleItems;
    // Stays true only while each region item could be read. With one region lost, a correct rule
    // naming it would be reported as wrong too, so the rules are then left unchecked.
    bool regionsOk = Items(c, n, path, "regions", &regionItems);
    std::set<std::string> names;
    for (size_t i = 0; i < regionItems.size(); ++i) {
        const std::string key = path + ".regions[" + std::to_string(i) + "]";
        tools::NamedRegion r;
        std::string error;
        if (!tools::ParseRegion(regionItems[i].first, &r, &error, static_cast<int>(i) + 1)) {
            c.Error(regionItems[i].second, key, error);
            regionsOk = false;
            continue;
        }
        // Both leave the rules checkable: the region itself was read.
        if (!InsideFrame(r.region)) {
            c.Error(regionItems[i].second, key,
                    "region '" + r.name + "' reaches outside the frame (x 0 to 511, y 0 to 639)");
        }
        // insert gives false in second when the name is already in the set, so the repeat is
        // reported and not the first use.
        if (!names.insert(r.name).second) {
            c.Error(regionItems[i].second, key, "region name '" + r.name + "' is used twice");
        }
        // The two vectors grow together, so regionTexts[i] is the source text of regions[i].
        // ruleTexts and rules are kept in step the same way.
        cam->regionTexts.push_back(regionItems[i].first);
        cam->regions.push_back(r);
    }
    // Called before regionsOk is looked at, so a badly shaped alarms list is still reported when a
    // region is wrong.
    if (!Items(c, n, path, "alarms", &ruleItems)) return;
    if (!regionsOk) return;  // rules are checked against good regions only
    // Rules have their own set of names: a rule may be called the same as a region.
    names.clear();
    for (size_t i = 0; i < ruleItems.size(); ++i) {
        const std::string key = path + ".alarms[" + std::to_string(i) + "]";
        tools::NamedRule r;
        std::string error;
        if (!tools::ParseRule(ruleItems[i].first, cam->regions, &r, &error, static_cast<int>(i) + 1)) {
            c.Error(ruleItems[i].second, key, error);
            continue;
        }
        if (!names.insert(r.name).second) {
            c.Error(ruleItems[i].second, key, "rule name '" + r.name + "' is used twice");
            continue;
        }
        cam->ruleTexts.push_back(ruleItems[i].first);
        cam->rules.push_back(r);
    }
}

void ReadCameras(Checker& c, const YAML::Node& root, Config* cfg) {
    YAML::Node list = root["cameras"];
    if (!list.IsDefined() || list.IsNull()) {
        c.ErrorAt(1, "cameras", "missing: the station needs at least one camera");
        return;
    }
    if (!list.IsSequence() || list.size() == 0) {
        c.Error(list, "cameras", "must be a list of one or more cameras");
        return;
    }
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string path = "cameras[" + std::to_string(i) + "]";
        CameraConfig cam;
        ReadCamera(c, list[i], path, &cam);
        // Compares with the cameras already stored, so the message falls on the later of two and
        // points back to the earlier one. Empty names and addresses are skipped, since two cameras
        // lacking a name are not a clash and were reported as missing.
        for (const CameraConfig& other : cfg->cameras) {
            if (!cam.name.empty() && other.name == cam.name) {
                c.Error(list[i]["name"], path + ".name",
                        "camera name '" + cam.name + "' is already used on line " + std::to_string(other.line));
            }
            if (!cam.address.empty() && other.address == cam.address) {
                c.Error(list[i]["address"], path + ".address",
                        "address " + cam.address + " is already camera '" + other.name + "' on line " +
                            std::to_string(other.line));
            }
        }
        // Stored even when it had problems, so that later cameras are compared with it too. The
        // whole Config is dropped when there was an error.
        cfg->cameras.push_back(std::move(cam));
    }
}

}  // namespace

// Hands one Checker and one local Config through the section readers in turn. Each reader reports
// and returns instead of stopping the run, so one pass gathers the problems of the whole file.
// *out is assigned only when none were found, and errors may be null.
bool ParseConfig(const std::string& text, const std::string& name, Config* out, std::vector<std::string>* errors,
                 bool journalAvailable) {
    std::vector<std::string> found;
    Checker c(name, &found);
    Config cfg;
    try {
        YAML::Node root = YAML::Load(text);
        if (!root.IsDefined() || root.IsNull()) {
            c.ErrorAt(1, "station", "the file is empty");
        } else if (c.Map(root, "", {"station", "broker", "publish", "clips", "log", "view", "cameras"})) {
            ReadStation(c, root, &cfg);
            ReadBroker(c, root, &cfg);
            ReadPublishClipsLog(c, root, &cfg);
            // journal is false by default, so a true here came from the file and the node for the
            // message exists.
            if (cfg.journal && !journalAvailable) {
                c.Error(root["log"]["journal"], "log.journal",
                        "this ircam-monitor was built without the system journal (libsystemd-dev): "
                        "set journal: false, or build it with libsystemd-dev installed");
            }
            ReadView(c, root, &cfg);
            ReadCameras(c, root, &cfg);
        }
    } catch (const YAML::Exception& e) {
        c.ErrorAt(e.mark.line + 1, "(syntax)", e.msg);
    }
    if (!found.empty()) {
        // In the file's order (each line starts "NAME:LINE:").
        auto lineOf = [&](const std::string& e) { return std::atol(e.c_str() + name.size() + 1); };
        // The readers run in a fixed order, not that of the file, hence the sort. Being stable, it
        // keeps problems of the same line in the order they were found.
        std::stable_sort(found.begin(), found.end(),
                         [&](const std::string& a, const std::string& b) { return lineOf(a) < lineOf(b); });
        if (errors) *errors = std::move(found);
        return false;
    }
    *out = std::move(cfg);
    if (errors) errors->clear();
    return true;
}

bool LoadConfig(const std::string& path, Config* out, std::vector<std::string>* errors, bool journalAvailable) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errors) *errors = {path + ": cannot read the file"};
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    return ParseConfig(s.str(), path, out, errors, journalAvailable);
}

// The name counts as well: a renamed camera is not the same stream even at the same address.
bool SameStream(const CameraConfig& a, const CameraConfig& b) {
    return a.name == b.name && a.address == b.address && a.calibration == b.calibration &&
           a.streamTimeoutMs == b.streamTimeoutMs;
}

// Compares regions and rules by their text as written, so a change of spacing alone already counts
// as a difference. The same goes for an object block that spells out the defaults, because
// hasObject differs.
bool SameMeasurement(const CameraConfig& a, const CameraConfig& b) {
    auto sameObject = [](const IrcamObjectParameters& x, const IrcamObjectParameters& y) {
        return x.emissivity == y.emissivity && x.reflectedTemperature == y.reflectedTemperature &&
               x.atmosphereTemperature == y.atmosphereTemperature &&
               x.atmosphereTransmission == y.atmosphereTransmission;
    };
    return a.hasObject == b.hasObject && sameObject(a.object, b.object) && a.regionTexts == b.regionTexts &&
           a.ruleTexts == b.ruleTexts;
}

}  // namespace ircam::monitor

namespace ircam::monitor {

bool ViewOnLoopback(const ViewConfig& view) { return IsLoopback(view.address); }

// ReadView calls this while checking the file. key_file is not asked for, because the certificate
// file may hold the key itself.
std::string ViewProblem(const ViewConfig& view) {
    if (ViewOnLoopback(view)) return "";
    if (view.usersFile.empty() || view.certificate.empty())
        return "the viewer on " + view.address + " is beyond the loopback: it needs view.users_file and "
               "view.certificate (HTTPS with a user and password)";
    return "";
}

}  // namespace ircam::monitor
