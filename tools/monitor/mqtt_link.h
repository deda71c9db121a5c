// mqtt_link.h - the station's link to its MQTT broker (libmosquitto).
//
// Topics under PREFIX/STATION/ (docs/monitor.md, "MQTT topics"): the
// station's status (retained; the will marks it offline), each camera's
// status and each alarm rule's state (retained), each region's statistics
// (QoS 0, thinned to the configured rate) and the alarm events (QoS 1,
// numbered per station). A network thread of the link's own drives
// libmosquitto and reconnects with a doubling delay after any failure (a
// refused connection, a TLS handshake, the broker's refusal: each logged
// once until it changes); while the broker cannot be reached the
// statistics are dropped, the retained states keep their latest value for
// the next connection and the events wait in a bounded queue and in the
// spool file of the state folder until the broker acknowledged them.
// Every member may be called from any thread.
#ifndef IRCAM_TOOLS_MONITOR_MQTT_LINK_H
#define IRCAM_TOOLS_MONITOR_MQTT_LINK_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "monitor/event_spool.h"

struct mosquitto;

namespace ircam::monitor {

using Clock = std::chrono::system_clock;
// One line of the station's log, without a line break. Called from the
// link's network thread too; never holds a secret.
using Logger = std::function<void(const std::string& line)>;

struct MqttSettings {
    std::string station = "station";  // letters, digits, - and _
    std::string state_folder;         // the event spool; empty: memory only
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string prefix = "ircam";
    int keepalive_seconds = 30;
    // TLS where ca_file is set; cert_file and key_file for a client certificate.
    std::string ca_file;
    std::string cert_file;
    std::string key_file;
    // One line USER:PASSWORD, readable by its owner only. Where empty,
    // IRCAM_MQTT_USER and IRCAM_MQTT_PASSWORD of the environment, if set.
    std::string credentials_file;
    bool allow_plain_remote = false;  // a plain connection beyond the loopback
    bool home_assistant = false;
    std::string discovery_prefix = "homeassistant";
    double statistics_interval_seconds = 1.0;  // per region; 0: every sample
    size_t event_queue = 10000;                // events kept while the link is down
    double reconnect_min_seconds = 1.0;        // the delay doubles up to the maximum
    double reconnect_max_seconds = 30.0;
    double stop_flush_seconds = 5.0;           // how long Stop waits for acknowledgements
};

struct CameraStatus {
    std::string state = "offline";  // "online", "offline", "no_calibration"
    std::string address;
    uint64_t frames_delivered = 0;
    uint64_t frames_dropped = 0;
    uint64_t frames_handled = 0;
    uint64_t frames_lost = 0;
    Clock::time_point time{};
};

struct RegionSample {
    Clock::time_point time{};  // the frame's time
    uint64_t frame = 0;
    std::string unit = "degC";
    double min = 0, max = 0, mean = 0, std = 0;
    uint64_t pixels = 0;
    uint64_t no_temperature = 0;
    int min_x = 0, min_y = 0, max_x = 0, max_y = 0;
};

struct AlarmSample {
    std::string state = "normal";  // "normal", "pre_alarm", "alarm"
    double value = 0;
    Clock::time_point time{};
    uint64_t frame = 0;
};

struct EventRecord {
    std::string camera;
    std::string rule;           // empty for a stream event: null in the message
    std::string kind = "state"; // "state", "stream_lost", "stream_back"
    std::string state;
    std::string previous;
    double value = 0;           // not a number: null in the message
    uint64_t frame = 0;
    Clock::time_point time{};
    std::string clip;           // the clip's file; empty: null
};

struct LinkCounters {
    bool connected = false;
    uint64_t connections = 0;          // successful connections so far
    uint64_t events_published = 0;     // numbered by PublishEvent
    uint64_t events_acknowledged = 0;  // PUBACK received
    uint64_t events_dropped = 0;       // pushed out of a full queue
    uint64_t events_pending = 0;       // queued or in flight
    uint64_t events_replayed = 0;      // read back from the spool at Start
    uint64_t statistics_published = 0;
    uint64_t statistics_dropped = 0;   // link down or thinned
    uint64_t spool_errors = 0;
};

class MqttLink {
public:
    MqttLink(const MqttSettings& settings, Logger logger);
    ~MqttLink();
    MqttLink(const MqttLink&) = delete;
    MqttLink& operator=(const MqttLink&) = delete;

    // Checks the settings, reads the credentials, opens the spool (its
    // events are queued first, with their numbers) and starts connecting.
    // A broker that cannot be reached yet is no error: the link retries.
    bool Start(std::string* error);

    void PublishCameraStatus(const std::string& camera, const CameraStatus& status);
    void PublishRegion(const std::string& camera, const std::string& region, const RegionSample& sample);
    void PublishAlarmState(const std::string& camera, const std::string& rule, const AlarmSample& sample);
    // Numbers the event, writes it to the spool and sends it when it can;
    // returns its number (0 once Stop has begun: the event is not kept).
    uint64_t PublishEvent(const EventRecord& event);
    // Home Assistant discovery records (max, min, mean) of the camera's
    // regions, when enabled; kept and sent again after each reconnection.
    void PublishDiscovery(const std::string& camera, const std::vector<std::string>& regions);
    void SetDiskFull(bool full);
    // Publishes the offline status, waits a bounded time for the events in
    // flight, disconnects. Events not acknowledged stay in the spool.
    void Stop();

    LinkCounters Counters() const;

    // The topic of the station's status (PREFIX/STATION/status).
    std::string StatusTopic() const;

private:
    struct QueuedEvent {
        uint64_t seq;
        std::string payload;
    };

    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnDisconnect(mosquitto*, void* self, int rc);
    static void OnPublish(mosquitto*, void* self, int mid);
    static void OnLog(mosquitto*, void* self, int level, const char* text);

    std::string Topic(const std::string& tail) const;
    std::string StatusPayload(const std::string& state) const;
    void PublishRetainedLocked(const std::string& topic, const std::string& payload);
    void SendLocked(const std::string& topic, const std::string& payload, bool retain);
    void PumpEventsLocked();
    void LogLine(const std::string& line) const;
    void LogFailureLocked(const std::string& line);
    void NetworkLoop();

    MqttSettings settings_;
    Logger logger_;
    mosquitto* mosq_ = nullptr;
    bool started_ = false;
    bool stopping_ = false;
    bool stopRequested_ = false;  // the network thread ends
    std::mutex stopMutex_;         // one Stop at a time; guards started_
    bool spoolFailing_ = false;    // a write failed: logged once until one succeeds
    std::thread network_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    int stopStatusMid_ = -1;
    bool stopStatusAcked_ = false;
    bool diskFull_ = false;
    std::string lastLibraryError_;
    std::map<std::string, std::string> retained_;  // topic -> latest payload
    std::map<std::string, std::chrono::steady_clock::time_point> lastRegion_;
    std::deque<QueuedEvent> queue_;   // not yet handed to the broker
    std::map<int, uint64_t> inFlight_;  // message id -> seq
    EventSpool spool_;
    bool spoolOpen_ = false;
    uint64_t memorySeq_ = 1;
    LinkCounters counters_;
};

// ISO 8601 UTC with milliseconds: 2027-01-04T10:00:00.123Z.
std::string FormatTime(Clock::time_point time);
// A name as one topic segment: '/', '+', '#', control characters and
// spaces become '_'.
std::string TopicSegment(const std::string& name);

}  // namespace ircam::monitor

#endif
