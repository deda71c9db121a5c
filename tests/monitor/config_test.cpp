// The station's file: a good file read whole, and a table of bad files,
// each of which must name the line and the key of its fault.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "config.h"

namespace ircam::monitor {
namespace {

const char* kGood = R"(station:
  name: line-3
  state_folder: /var/lib/ircam-monitor
broker:
  host: 127.0.0.1
  port: 1884
  prefix: plant/ircam
  keepalive_seconds: 20
  home_assistant: true
publish:
  statistics_interval_seconds: 0.5
  event_queue: 500
clips:
  folder: /var/lib/ircam-monitor/clips
  before_seconds: 10
  after_seconds: 20
log:
  journal: true
cameras:
  - name: kiln
    address: 192.168.1.50
    calibration: /etc/ircam/kiln
    object: {emissivity: 0.95, reflected: 30, atmosphere: 22, transmission: 0.9}
    stream_timeout_ms: 1500
    regions:
      - "bearing=rect:100,120,180,200;e=0.9"
      - "shaft=point:300,300"
    alarms:
      - "hot=max(bearing)>80/70;hysteresis=2;delay=5"
      - "mean(shaft)<10"
  - name: dryer
    address: 192.168.1.51
)";

TEST(MonitorConfig, GoodFileReadWhole) {
    Config c;
    std::vector<std::string> errors;
    // ASSERT rather than EXPECT, because the checks below would read a configuration that was not
    // filled in.
    ASSERT_TRUE(ParseConfig(kGood, "station.yaml", &c, &errors)) << (errors.empty() ? "" : errors[0]);
    EXPECT_EQ(c.stationName, "line-3");
    EXPECT_EQ(c.broker.port, 1884);
    EXPECT_EQ(c.broker.prefix, "plant/ircam");
    EXPECT_EQ(c.broker.keepaliveSeconds, 20);
    EXPECT_TRUE(c.broker.homeAssistant);
    EXPECT_DOUBLE_EQ(c.statisticsIntervalSeconds, 0.5);
    EXPECT_EQ(c.eventQueue, 500);
    EXPECT_DOUBLE_EQ(c.clipBeforeSeconds, 10);
    EXPECT_DOUBLE_EQ(c.clipAfterSeconds, 20);
    EXPECT_TRUE(c.journal);
    ASSERT_EQ(c.cameras.size(), 2u);
    const CameraConfig& k = c.cameras[0];
    EXPECT_EQ(k.name, "kiln");
    EXPECT_EQ(k.calibration, "/etc/ircam/kiln");
    EXPECT_TRUE(k.hasObject);
    EXPECT_FLOAT_EQ(k.object.emissivity, 0.95f);
    EXPECT_FLOAT_EQ(k.object.reflectedTemperature, 30);
    EXPECT_FLOAT_EQ(k.object.atmosphereTemperature, 22);
    EXPECT_FLOAT_EQ(k.object.atmosphereTransmission, 0.9f);
    EXPECT_EQ(k.streamTimeoutMs, 1500);
    ASSERT_EQ(k.regions.size(), 2u);
    EXPECT_EQ(k.regions[1].name, "shaft");
    ASSERT_EQ(k.rules.size(), 2u);
    EXPECT_EQ(k.rules[0].name, "hot");
    EXPECT_EQ(k.rules[1].name, "a2");             // by its position
    // The rule refers to its region by a zero-based index into the camera's list, so the second
    // region is 1. The name given to an unnamed rule counts from one instead: this second rule is
    // "a2".
    EXPECT_EQ(k.rules[1].rule.region, 1);         // shaft
    EXPECT_FLOAT_EQ(k.rules[0].rule.alarmLevel, 80);
    // Camera dryer gives only a name and an address, which shows that the object settings and the
    // timeout may be left out.
    EXPECT_FALSE(c.cameras[1].hasObject);
    EXPECT_EQ(c.cameras[1].streamTimeoutMs, 2000);  // the default
}

// Replaces the first occurrence of from in the good file.
std::string Edit(const std::string& from, const std::string& to) {
    // Each call starts again from a fresh copy of the good file, so two calls do not add up.
    // EXPECT is used because gtest's ASSERT macros need a function returning void. When the text
    // is not found, the failure is recorded and the unedited good file is returned, which a test
    // for a bad file will then see accepted.
    std::string s = kGood;
    size_t p = s.find(from);
    EXPECT_NE(p, std::string::npos) << from;
    if (p != std::string::npos) s.replace(p, from.size(), to);
    return s;
}

struct BadCase {
    const char* what;
    // Owned by the case, since Edit returns a temporary; the two pointers beside it refer to
    // string literals.
    std::string text;
    const char* expected;  // the start of an error line: "FILE:LINE: KEY: " and its reason
};

TEST(MonitorConfig, BadFilesNameLineAndKey) {
    // Of two cameras that clash, the later one is at fault, and the message points back to the
    // line where the earlier entry starts (20), even when the addresses clash. For the syntax
    // error only the file name is expected. The case without cameras moves the old list under
    // another key, so that the text still parses as YAML.
    const std::vector<BadCase> cases = {
        {"unknown top key", Edit("log:", "logs:"), "f.yaml:17: logs: unknown key"},
        {"unknown nested key", Edit("  port: 1884", "  port: 1884\n  colour: red"), "f.yaml:7: broker.colour: unknown key"},
        {"unknown camera key", Edit("    stream_timeout_ms: 1500", "    fps: 9"),
         "f.yaml:24: cameras[0].fps: unknown key"},
        {"unknown object key", Edit("transmission: 0.9}", "transmision: 0.9}"),
         "f.yaml:23: cameras[0].object.transmision: unknown key"},
        {"region outside the frame", Edit("rect:100,120,180,200", "rect:100,120,600,200"),
         "f.yaml:26: cameras[0].regions[0]: region 'bearing' reaches outside the frame"},
        {"region beyond the bottom", Edit("point:300,300", "point:300,640"),
         "f.yaml:27: cameras[0].regions[1]: region 'shaft' reaches outside the frame"},
        {"bad region text", Edit("shaft=point:300,300", "shaft=circle:300,300"), "f.yaml:27: cameras[0].regions[1]: "},
        {"duplicate region name", Edit("shaft=point", "bearing=point"),
         "f.yaml:27: cameras[0].regions[1]: region name 'bearing' is used twice"},
        {"alarm naming a missing region", Edit("max(bearing)", "max(gearbox)"),
         "f.yaml:29: cameras[0].alarms[0]: rule \"hot=max(gearbox)>80/70;hysteresis=2;delay=5\": no region"},
        {"duplicate camera address", Edit("192.168.1.51", "192.168.1.50"),
         "f.yaml:32: cameras[1].address: address 192.168.1.50 is already camera 'kiln' on line 20"},
        {"duplicate camera name", Edit("name: dryer", "name: kiln"),
         "f.yaml:31: cameras[1].name: camera name 'kiln' is already used on line 20"},
        {"bad address", Edit("192.168.1.51", "192.168.1"), "f.yaml:32: cameras[1].address: '192.168.1' is not a dotted"},
        {"missing address", Edit("    address: 192.168.1.51\n", ""), "f.yaml:31: cameras[1].address: missing"},
        {"bad station name", Edit("name: line-3", "name: line/3"), "f.yaml:2: station.name: 'line/3' must be"},
        {"missing station", Edit("station:\n  name: line-3\n  state_folder: /var/lib/ircam-monitor\n", ""),
         "f.yaml:1: station: missing"},
        {"port out of range", Edit("port: 1884", "port: 70000"), "f.yaml:6: broker.port: 70000 is outside 1 to 65535"},
        {"port not a number", Edit("port: 1884", "port: high"), "f.yaml:6: broker.port: 'high' is not a whole number"},
        {"emissivity out of range", Edit("emissivity: 0.95", "emissivity: 1.5"),
         "f.yaml:23: cameras[0].object.emissivity: 1.5 is outside 0.01 to 1"},
        {"boolean misspelt", Edit("journal: true", "journal: yes"), "f.yaml:18: log.journal: 'yes' is not true or false"},
        {"interval too short", Edit("statistics_interval_seconds: 0.5", "statistics_interval_seconds: 0"),
         "f.yaml:11: publish.statistics_interval_seconds: 0 is outside"},
        {"plain remote broker", Edit("host: 127.0.0.1", "host: broker.plant"),
         "f.yaml:5: broker.host: 'broker.plant' is beyond the loopback"},
        {"prefix with a wildcard", Edit("prefix: plant/ircam", "prefix: plant/#"), "f.yaml:7: broker.prefix: "},
        {"cert without key", Edit("  home_assistant: true", "  tls: {ca_file: /ca.pem, cert_file: /c.pem}"),
         "f.yaml:9: broker.tls: cert_file and key_file go together"},
        {"regions not a list", Edit("    regions:\n      - \"bearing=rect:100,120,180,200;e=0.9\"\n      - \"shaft=point:300,300\"",
                                    "    regions: bearing"),
         "f.yaml:25: cameras[0].regions: must be a list of items"},
        {"no cameras", Edit("cameras:", "cameras: []\nold_cameras:"), "f.yaml:19: cameras: must be a list of one or more"},
        {"syntax error", Edit("  port: 1884", "  port: [1884"), "f.yaml:"},
        {"unknown view key", Edit("log:", "view:\n  port: 8351\n  colour: red\nlog:"), "f.yaml:19: view.colour: unknown key"},
        {"view port out of range", Edit("log:", "view: {port: 0}\nlog:"), "f.yaml:17: view.port: 0 is outside 1 to 65535"},
        {"view address not IPv4", Edit("log:", "view: {address: station.plant}\nlog:"),
         "f.yaml:17: view.address: 'station.plant' is not a dotted IPv4"},
        {"remote view without users", Edit("log:", "view: {address: 10.0.0.5, certificate: /c.pem}\nlog:"),
         "f.yaml:17: view.address: the viewer on 10.0.0.5 is beyond the loopback: it needs view.users_file"},
        {"remote view without certificate", Edit("log:", "view: {address: 10.0.0.5, users_file: /u}\nlog:"),
         "f.yaml:17: view.address: the viewer on 10.0.0.5 is beyond the loopback: it needs view.users_file and "
         "view.certificate"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.what);
        Config out;
        // A marker to show that a failed parse leaves the caller's configuration as it was,
        // instead of half overwritten.
        out.stationName = "untouched";
        std::vector<std::string> errors;
        EXPECT_FALSE(ParseConfig(c.text, "f.yaml", &out, &errors));
        EXPECT_EQ(out.stationName, "untouched");
        // A failure here leaves the whole test, not just this turn of the loop, so the cases after
        // it do not run.
        ASSERT_FALSE(errors.empty());
        bool found = false;
        // Searching backwards from position 0 can match only at the start, which makes this a test
        // for a prefix. Any one of the errors may match, because an edit can cause more than one.
        for (const auto& e : errors) found = found || e.rfind(c.expected, 0) == 0;
        // The lambda that lists the errors runs only when the check fails, as gtest evaluates the
        // streamed message only then.
        EXPECT_TRUE(found) << "expected a line starting \"" << c.expected << "\", got:\n" << [&] {
            std::string all;
            for (const auto& e : errors) all += "  " + e + "\n";
            return all;
        }();
    }
}

TEST(MonitorConfig, EveryProblemReportedInFileOrder) {
    std::string text = Edit("port: 1884", "port: 0");
    text.replace(text.find("emissivity: 0.95"), 16, "emissivity: 9");
    text.replace(text.find("192.168.1.51"), 12, "192.168.1.50");
    std::vector<std::string> errors;
    Config out;
    ASSERT_FALSE(ParseConfig(text, "f.yaml", &out, &errors));
    // Exactly three: parsing goes on after the first fault, and no fault brings a second message
    // with it. The size must hold before the entries are indexed.
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].rfind("f.yaml:6: broker.port", 0), 0u) << errors[0];
    EXPECT_EQ(errors[1].rfind("f.yaml:23: cameras[0].object.emissivity", 0), 0u) << errors[1];
    EXPECT_EQ(errors[2].rfind("f.yaml:32: cameras[1].address", 0), 0u) << errors[2];
}

TEST(MonitorConfig, PlainRemoteOnlyWhenAllowedOrWithTls) {
    Config c;
    std::vector<std::string> errors;
    // The added key is indented by two spaces like its neighbours, so that it still belongs to the
    // broker. Either this permission or a CA file is enough for a remote host; with neither, the
    // table of bad files expects a refusal.
    EXPECT_TRUE(ParseConfig(Edit("host: 127.0.0.1", "host: 10.1.2.3\n  allow_plain_remote: true"), "f", &c, &errors));
    EXPECT_TRUE(ParseConfig(Edit("host: 127.0.0.1", "host: 10.1.2.3\n  tls: {ca_file: /etc/ca.pem}"), "f", &c, &errors));
    EXPECT_EQ(c.broker.tls.caFile, "/etc/ca.pem");
    EXPECT_TRUE(ParseConfig(Edit("host: 127.0.0.1", "host: 127.0.0.9"), "f", &c, &errors));
    EXPECT_TRUE(ParseConfig(Edit("host: 127.0.0.1", "host: localhost"), "f", &c, &errors));
}

// A program without the system journal refuses log.journal: true (and only that).
TEST(MonitorConfig, JournalRefusedWhereNotBuiltIn) {
    Config c;
    std::vector<std::string> errors;
    // The last argument says whether the journal is built in. The good file asks for it, so this
    // one setting turns an accepted file into a refused one.
    EXPECT_FALSE(ParseConfig(kGood, "f.yaml", &c, &errors, false));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("f.yaml:18: log.journal: this ircam-monitor was built without the system journal", 0), 0u)
        << errors[0];
    std::string off = kGood;
    off.replace(off.find("journal: true"), 13, "journal: false");
    // Cleared so that a failure below cannot show the message left by the first call.
    errors.clear();
    EXPECT_TRUE(ParseConfig(off, "f.yaml", &c, &errors, false)) << (errors.empty() ? "" : errors[0]);
}

TEST(MonitorConfig, ViewOnTheLoopbackPlainBeyondItWithUsersAndCertificate) {
    Config c;
    std::vector<std::string> errors;
    ASSERT_TRUE(ParseConfig(kGood, "f", &c, &errors));
    // Zero stands for "no port given" and comes only from leaving the key out: a file that writes
    // port 0 is refused, as the table of bad files shows.
    EXPECT_EQ(c.view.port, 0);  // not served unless --view gives a port
    EXPECT_EQ(c.view.address, "127.0.0.1");
    ASSERT_TRUE(ParseConfig(Edit("log:", "view: {address: 127.0.0.5, port: 8351}\nlog:"), "f", &c, &errors));
    EXPECT_EQ(c.view.port, 8351);
    // An empty string means that nothing is wrong with the view settings.
    EXPECT_EQ(ViewProblem(c.view), "");
    // Beyond the loopback both the users' file and the certificate are needed; the bad files above
    // give one without the other and are refused.
    ASSERT_TRUE(ParseConfig(Edit("log:", "view: {address: 10.0.0.5, port: 8443, users_file: /u, certificate: /c.pem, "
                                         "key_file: /k.pem}\nlog:"),
                            "f", &c, &errors))
        << (errors.empty() ? "" : errors[0]);
    EXPECT_EQ(c.view.usersFile, "/u");
    EXPECT_EQ(c.view.certificate, "/c.pem");
    EXPECT_EQ(c.view.keyFile, "/k.pem");
}

// The example the station's setup (docs/monitor.md) installs is a good file.
TEST(MonitorConfig, ExampleFileIsGood) {
    Config c;
    std::vector<std::string> errors;
    // The path is joined at compile time from adjacent string literals, so IRCAM_SOURCE_DIR has to
    // be defined as a quoted string.
    EXPECT_TRUE(LoadConfig(IRCAM_SOURCE_DIR "/tools/monitor/station.example.yaml", &c, &errors))
        << (errors.empty() ? "" : errors[0]);
    EXPECT_EQ(c.cameras.size(), 1u);
}

TEST(MonitorConfig, UnreadableFileSaysSo) {
    Config c;
    std::vector<std::string> errors;
    EXPECT_FALSE(LoadConfig("/nonexistent/station.yaml", &c, &errors));
    ASSERT_EQ(errors.size(), 1u);
    // No line and no key here, since nothing was parsed.
    EXPECT_EQ(errors[0], "/nonexistent/station.yaml: cannot read the file");
}

TEST(MonitorConfig, ChangesSortedIntoStreamAndMeasurement) {
    Config a, b;
    std::vector<std::string> errors;
    ASSERT_TRUE(ParseConfig(kGood, "f", &a, &errors));
    // The variable b is parsed anew from the good file for each comparison, so it differs from a
    // in one setting at a time. A changed alarm rule leaves the stream alone and touches only the
    // measurement of its own camera; camera 1 stays equal.
    ASSERT_TRUE(ParseConfig(Edit("hysteresis=2", "hysteresis=3"), "f", &b, &errors));
    EXPECT_TRUE(SameStream(a.cameras[0], b.cameras[0]));
    EXPECT_FALSE(SameMeasurement(a.cameras[0], b.cameras[0]));
    EXPECT_TRUE(SameMeasurement(a.cameras[1], b.cameras[1]));
    ASSERT_TRUE(ParseConfig(Edit("emissivity: 0.95", "emissivity: 0.9"), "f", &b, &errors));
    EXPECT_FALSE(SameMeasurement(a.cameras[0], b.cameras[0]));
    // The calibration folder counts as part of the stream and not of the measurement. That the
    // measurement is equal again also shows that parsing replaced the emissivity left in b by the
    // previous step.
    ASSERT_TRUE(ParseConfig(Edit("calibration: /etc/ircam/kiln", "calibration: /etc/ircam/kiln2"), "f", &b, &errors));
    EXPECT_FALSE(SameStream(a.cameras[0], b.cameras[0]));
    EXPECT_TRUE(SameMeasurement(a.cameras[0], b.cameras[0]));
}

}  // namespace
}  // namespace ircam::monitor
