// mqtt_link.cpp - the broker link over libmosquitto (see mqtt_link.h).
#include "monitor/mqtt_link.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace ircam::monitor {
namespace {

using nlohmann::json;

// Events handed to libmosquitto and not yet acknowledged, at most (its own
// limit of messages in flight is 20: none of ours wait inside it).
constexpr size_t kEventWindow = 16;
// The largest credentials file read.
constexpr off_t kMaxCredentialsBytes = 4096;

// Keeps one libmosquitto client connected and turns the station's reports into messages. Start
// checks the settings, reads the spool and starts NetworkLoop's thread, which runs mosquitto_loop
// and with it the connect, disconnect and publish callbacks; publishers come from other threads,
// and mutex_ guards what both sides share. States are kept in retained_ and sent again on each
// connection, region samples are dropped while it is down, and events go through the spool, queue_
// and inFlight_ until OnPublish acknowledges them. Methods ending in Locked need mutex_ held by
// the caller. Stop flushes, joins the thread and closes the spool.
std::once_flag libraryInit;

json Number(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }
json TextOrNull(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

// Decides whether a plain connection stays on this machine. Names other than localhost are not
// resolved and count as remote. In host order the first byte of an IPv4 address is at the top, so
// the shift leaves just that byte: 0x7F000001 gives 127, and the whole 127 block passes. In IPv6
// only the one loopback address does.
bool IsLoopback(const std::string& host) {
    if (host == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// USER:PASSWORD from the file (owner-only, small) or the environment. The
// texts of errors never quote the file's content.
bool ReadCredentials(const MqttSettings& s, std::string* user, std::string* password, std::string* error) {
    // Without a file both variables may be missing, which leaves user empty and makes Start
    // connect without a login. A user without a password is accepted, a password without a user is
    // not.
    if (s.credentials_file.empty()) {
        const char* u = std::getenv("IRCAM_MQTT_USER");
        const char* p = std::getenv("IRCAM_MQTT_PASSWORD");
        if (u != nullptr && *u != '\0') {
            *user = u;
            if (p != nullptr) *password = p;
        } else if (p != nullptr && *p != '\0') {
            *error = "IRCAM_MQTT_PASSWORD is set without IRCAM_MQTT_USER";
            return false;
        }
        return true;
    }
    const std::string& path = s.credentials_file;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        *error = "cannot read the credentials file " + path;
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = "the credentials file " + path + " is not a regular file";
        return false;
    }
    // Any permission bit of the group or of others refuses the file: mode 0640 leaves 040 here,
    // while 0600 and 0400 leave 0.
    if ((st.st_mode & 077) != 0) {
        *error = "the credentials file " + path + " may be read by others than its owner (chmod 600 it)";
        return false;
    }
    if (st.st_size > kMaxCredentialsBytes) {
        *error = "the credentials file " + path + " is larger than " + std::to_string(kMaxCredentialsBytes) + " bytes";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line)) {
        *error = "cannot read the credentials file " + path;
        return false;
    }
    // A file with CRLF line ends would otherwise put a carriage return at the end of the password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first colon splits, so a password may hold colons: "plant:a:b" gives user plant and
    // password a:b. An empty user is refused, an empty password is not.
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
        *error = "the credentials file " + path + " does not hold one line USER:PASSWORD";
        return false;
    }
    *user = line.substr(0, colon);
    *password = line.substr(colon + 1);
    std::fill(line.begin(), line.end(), '\0');
    return true;
}

}  // namespace

std::string FormatTime(Clock::time_point time) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    long frac = static_cast<long>(ms % 1000);
    // The division truncates toward zero, so a time before 1970 leaves a negative remainder. For
    // -1 ms, secs 0 and frac -1 become secs -1 and frac 999, which prints as 23:59:59.999 on the
    // last day of 1969.
    if (frac < 0) {
        frac += 1000;
        --secs;
    }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    return text;
}

// Makes a name into exactly one topic level: a '/' would add a level, '+' and '#' are not allowed
// in a published topic, and spaces and control bytes are replaced too. "hall 2/top" becomes
// "hall_2_top", and an empty name "_", so the number of levels stays the same. Bytes from 0x80 up
// pass, which keeps UTF-8 names whole.
std::string TopicSegment(const std::string& name) {
    std::string out = name.empty() ? std::string("_") : name;
    for (char& c : out) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '+' || c == '#' || u <= 0x20 || u == 0x7f) c = '_';
    }
    return out;
}

MqttLink::MqttLink(const MqttSettings& settings, Logger logger)
    : settings_(settings), logger_(std::move(logger)) {}

// Stop returns at once when the link is not started. Without it a running network_ would still be
// joinable here, and destroying such a std::thread ends the program.
MqttLink::~MqttLink() { Stop(); }

// Often called with mutex_ held, so the logger must not call back into the link: mutex_ is not
// recursive and the call would hang.
void MqttLink::LogLine(const std::string& line) const {
    if (logger_) logger_(line);
}

// The prefix is used as given and may have several levels; only the station name is reduced to
// one. Prefix "site/ircam", station "hall 2" and tail "status" give "site/ircam/hall_2/status".
std::string MqttLink::Topic(const std::string& tail) const {
    return settings_.prefix + "/" + TopicSegment(settings_.station) + "/" + tail;
}

std::string MqttLink::StatusTopic() const { return Topic("status"); }

// Reads counters_ and diskFull_, so callers hold mutex_.
std::string MqttLink::StatusPayload(const std::string& state) const {
    return json{{"state", state},
                {"time", FormatTime(Clock::now())},
                {"events_dropped", counters_.events_dropped},
                {"disk", diskFull_ ? "full" : "ok"}}
        .dump();
}

bool MqttLink::Start(std::string* error) {
    std::string dummy;
    if (error == nullptr) error = &dummy;
    // stopMutex_ keeps Start and Stop apart and guards started_. mutex_ cannot serve for that,
    // since Stop has to release it while it joins the network thread.
    std::lock_guard<std::mutex> once(stopMutex_);
    if (started_) {
        *error = "the broker link is already started";
        return false;
    }
    const MqttSettings& s = settings_;
    if (s.host.empty() || s.port <= 0 || s.port > 65535) {
        *error = "the broker needs a host and a port from 1 to 65535";
        return false;
    }
    if (s.prefix.empty() || s.prefix.find_first_of("+#") != std::string::npos) {
        *error = "the topic prefix must not be empty nor hold + or #";
        return false;
    }
    // The CA file alone switches TLS on; the checks below and the client setup rely on this.
    const bool tls = !s.ca_file.empty();
    if (!tls && !IsLoopback(s.host) && !s.allow_plain_remote) {
        *error = "a plain connection to " + s.host +
                 " would leave the loopback: give broker.tls or set broker.allow_plain_remote: true";
        return false;
    }
    if (s.cert_file.empty() != s.key_file.empty()) {
        *error = "a client certificate needs both cert_file and key_file";
        return false;
    }
    if (!tls && !s.cert_file.empty()) {
        *error = "a client certificate needs TLS: give broker.tls.ca_file too";
        return false;
    }
    std::string user, password;
    // Read before the spool is opened or the client is made, so a failure up to here leaves
    // nothing to undo.
    if (!ReadCredentials(s, &user, &password, error)) return false;

    if (!s.state_folder.empty()) {
        if (!spool_.Open(s.state_folder, error)) return false;
        spoolOpen_ = true;
        memorySeq_ = spool_.NextSeq();
    }

    // mosquitto_lib_init must run before the client is made, and once per process is enough,
    // however many links there are.
    std::call_once(libraryInit, [] { mosquitto_lib_init(); });
    const std::string clientId = "ircam-monitor-" + TopicSegment(s.station);
    // The client id follows from the station name, and a broker allows one connection per id, so
    // two stations of one name would push each other off. The session is clean: keeping
    // undelivered events is the job of the link and its spool, not of the broker. The pointer to
    // this link comes back as self in the callbacks.
    mosq_ = mosquitto_new(clientId.c_str(), true, this);
    if (mosq_ == nullptr) {
        *error = "cannot make the MQTT client";
        spool_.Close();
        return false;
    }
    // Undoes what Start has done so far. The spool matters most: left open, it would keep the
    // state folder locked against another try.
    auto fail = [&](const std::string& text) {
        *error = text;
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
        spool_.Close();
        spoolOpen_ = false;
        std::fill(password.begin(), password.end(), '\0');
        return false;
    };
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(mosq_, &MqttLink::OnConnect);
    mosquitto_disconnect_callback_set(mosq_, &MqttLink::OnDisconnect);
    mosquitto_publish_callback_set(mosq_, &MqttLink::OnPublish);
    mosquitto_log_callback_set(mosq_, &MqttLink::OnLog);
    mosquitto_threaded_set(mosq_, true);  // NetworkLoop drives it; publishing comes from other threads
    if (!user.empty() && mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str()) != MOSQ_ERR_SUCCESS)
        return fail("cannot set the broker credentials");
    std::fill(password.begin(), password.end(), '\0');
    if (tls) {
        // Null means no client certificate to libmosquitto, while an empty string would be taken
        // as a file name. The checks above made sure that the two are given together or not at
        // all.
        const char* cert = s.cert_file.empty() ? nullptr : s.cert_file.c_str();
        const char* key = s.key_file.empty() ? nullptr : s.key_file.c_str();
        const int rc = mosquitto_tls_set(mosq_, s.ca_file.c_str(), nullptr, cert, key, nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            return fail("cannot use the TLS files (CA " + s.ca_file +
                        (cert ? ", certificate " + s.cert_file + ", key " + s.key_file : std::string()) +
                        "): " + mosquitto_strerror(rc));
        mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr);  // verify the broker's certificate
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Events of an earlier run are queued before the network thread exists, in the spool's
        // order and with their old numbers. All are taken, even beyond event_queue.
        for (const SpooledEvent& e : spool_.Pending()) queue_.push_back({e.seq, e.payload});
        counters_.events_replayed = queue_.size();
        counters_.events_pending = queue_.size();
        // The will travels in the CONNECT packet, so it has to be set before the first connection.
        // The broker publishes it when the link breaks without a DISCONNECT; being retained, it
        // replaces the last online status.
        const std::string will = StatusPayload("offline");
        if (mosquitto_will_set(mosq_, StatusTopic().c_str(), static_cast<int>(will.size()), will.data(), 1, true) !=
            MOSQ_ERR_SUCCESS)
            return fail("cannot set the will message");
    }
    if (counters_.events_replayed > 0)
        LogLine("broker link: " + std::to_string(counters_.events_replayed) +
                " undelivered events read back from " + spool_.Path());
    stopRequested_ = false;
    stopping_ = false;
    stopStatusMid_ = -1;
    stopStatusAcked_ = false;
    network_ = std::thread([this] { NetworkLoop(); });
    started_ = true;
    LogLine("broker link: connecting to " + s.host + ":" + std::to_string(s.port) + (tls ? " over TLS" : "") +
            " as station " + s.station);
    return true;
}

void MqttLink::LogFailureLocked(const std::string& line) {
    // Each attempt repeats the same complaint: logged once until it changes.
    if (line == lastLibraryError_) return;
    lastLibraryError_ = line;
    LogLine(line);
}

// Connects, runs libmosquitto's loop while the connection holds, and after
// any failure waits (interruptibly) before the next attempt, the delay
// doubling from reconnect_min_seconds to reconnect_max_seconds and back to
// the minimum after a connection the broker accepted.
void MqttLink::NetworkLoop() {
    // The floors keep small settings from making a busy loop: the delay is at least 0.1 s and the
    // maximum never below the minimum. With 1 and 10 the waits are 1, 2, 4, 8, 10 and again 10 s.
    const double minDelay = std::max(0.1, settings_.reconnect_min_seconds);
    const double maxDelay = std::max(minDelay, settings_.reconnect_max_seconds);
    const std::string where = settings_.host + ":" + std::to_string(settings_.port);
    double delay = minDelay;
    bool first = true;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopRequested_) return;
        }
        errno = 0;
        // The first call gives the client its host, port and keepalive, which
        // mosquitto_reconnect_async then reuses. A keepalive below 5 s is raised to 5.
        int rc = first ? mosquitto_connect_async(mosq_, settings_.host.c_str(), settings_.port,
                                                 std::max(5, settings_.keepalive_seconds))
                       : mosquitto_reconnect_async(mosq_);
        first = false;
        uint64_t connectionsBefore = 0;
        {
            // OnConnect counts a connection from inside mosquitto_loop on this thread, so a count
            // taken before the loop shows afterwards whether the broker accepted this attempt.
            std::lock_guard<std::mutex> lock(mutex_);
            connectionsBefore = counters_.connections;
        }
        if (rc == MOSQ_ERR_SUCCESS) {
            int afterStop = 0;  // rounds of 100 ms for the DISCONNECT to go out
            for (;;) {
                // Called without mutex_, because the callbacks it runs lock it themselves. It
                // waits 100 ms at most for traffic, so a stop request is noticed soon even on a
                // quiet link.
                rc = mosquitto_loop(mosq_, 100, 1);
                if (rc != MOSQ_ERR_SUCCESS) break;
                std::lock_guard<std::mutex> lock(mutex_);
                // After a stop request the loop goes on until OnDisconnect clears connected_, but
                // gives up in the 21st round, after about 2 s, so that a broker that does not
                // answer cannot hold up Stop.
                if (stopRequested_ && (!connected_ || ++afterStop > 20)) break;
            }
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (stopRequested_) return;
        if (connected_) {
            connected_ = false;  // no disconnect callback came
            LogLine(std::string("broker link: lost (") + mosquitto_strerror(rc) + "), reconnecting");
        }
        // Only an accepted connection resets the delay; a broker that answers but refuses keeps
        // the waits growing.
        if (counters_.connections > connectionsBefore) delay = minDelay;
        if (rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) {
            // A connection that had been accepted was already logged as lost, so "cannot reach" is
            // left for attempts that never got that far.
            if (counters_.connections == connectionsBefore)
                LogFailureLocked("broker link: cannot reach " + where + " (" +
                                 (rc == MOSQ_ERR_ERRNO && errno != 0 ? std::string(std::strerror(errno))
                                                                     : std::string(mosquitto_strerror(rc))) +
                                 "), retrying");
        } else if (rc == MOSQ_ERR_TLS) {
            LogFailureLocked("broker link: the TLS connection to " + where + " failed, retrying");
        } else if (rc != MOSQ_ERR_CONN_REFUSED && rc != MOSQ_ERR_SUCCESS) {
            // A refusal does not come here because OnConnect has logged it with the broker's
            // reason.
            LogFailureLocked("broker link: " + where + ": " + mosquitto_strerror(rc) + ", retrying");
        }
        // mutex_ is released during the wait. Other notifications of changed_ wake it too, but the
        // predicate sends it back to waiting; only a stop request ends it early.
        changed_.wait_for(lock, std::chrono::duration<double>(delay), [&] { return stopRequested_; });
        delay = std::min(maxDelay, delay * 2);
    }
}

void MqttLink::OnConnect(mosquitto*, void* self, int rc) {
    auto* link = static_cast<MqttLink*>(self);
    std::lock_guard<std::mutex> lock(link->mutex_);
    if (rc != 0) {
        link->LogFailureLocked(std::string("broker link: refused by the broker: ") + mosquitto_connack_string(rc));
        return;
    }
    link->connected_ = true;
    link->lastLibraryError_.clear();
    ++link->counters_.connections;
    link->LogLine("broker link: connected to " + link->settings_.host + ":" + std::to_string(link->settings_.port) +
                  (link->queue_.empty() ? std::string() : ", " + std::to_string(link->queue_.size()) + " events to send") +
                  (link->counters_.events_dropped ? ", " + std::to_string(link->counters_.events_dropped) +
                                                        " events dropped so far" : std::string()));
    // The retained states again: a broker restarted without persistence
    // has lost them, and those changed while the link was down are news.
    link->PublishRetainedLocked(link->StatusTopic(), link->StatusPayload(link->stopping_ ? "offline" : "online"));
    // SendLocked rather than PublishRetainedLocked, since that one writes to retained_, the map
    // being walked here.
    for (const auto& [topic, payload] : link->retained_) link->SendLocked(topic, payload, true);
    link->PumpEventsLocked();
    link->changed_.notify_all();
}

void MqttLink::OnDisconnect(mosquitto*, void* self, int rc) {
    auto* link = static_cast<MqttLink*>(self);
    std::lock_guard<std::mutex> lock(link->mutex_);
    // rc is 0 after the link's own mosquitto_disconnect, which is no loss to report. inFlight_ is
    // left alone: libmosquitto keeps unacknowledged QoS 1 messages over a reconnect, and their ids
    // still lead to the events.
    if (link->connected_ && rc != 0)
        link->LogLine(std::string("broker link: lost (") + mosquitto_strerror(rc) + "), reconnecting");
    link->connected_ = false;
    link->changed_.notify_all();
}

// For a QoS 1 message this call means the broker's acknowledgement, for QoS 0 only that it was
// sent. The ids of QoS 0 messages are not in inFlight_ and so acknowledge nothing.
void MqttLink::OnPublish(mosquitto*, void* self, int mid) {
    auto* link = static_cast<MqttLink*>(self);
    std::lock_guard<std::mutex> lock(link->mutex_);
    if (mid == link->stopStatusMid_) link->stopStatusAcked_ = true;
    const auto it = link->inFlight_.find(mid);
    if (it != link->inFlight_.end()) {
        const uint64_t seq = it->second;
        link->inFlight_.erase(it);
        ++link->counters_.events_acknowledged;
        if (link->spoolOpen_) {
            std::string error;
            // When the acknowledgement cannot be written, the event is still pending in the file
            // and goes out again after a restart. It keeps its seq, by which a subscriber can tell
            // the repeat.
            if (!link->spool_.Acknowledge(seq, &error)) {
                ++link->counters_.spool_errors;
                link->LogLine("event spool: " + error);
            }
        }
        link->counters_.events_pending = link->queue_.size() + link->inFlight_.size();
        // An acknowledgement frees a place in the window, so the next queued event goes out here;
        // this is what drains a long queue.
        link->PumpEventsLocked();
    }
    link->changed_.notify_all();
}

void MqttLink::OnLog(mosquitto*, void* self, int level, const char* text) {
    // The level is tested before the lock is taken, and the order matters: libmosquitto logs the
    // packets it sends as debug text, also from within a mosquitto_publish made with mutex_ held,
    // where locking it again would hang.
    if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) == 0 || text == nullptr) return;
    auto* link = static_cast<MqttLink*>(self);
    std::string line = std::string("broker link: ") + text;
    const std::string t = text;
    if (t.find("certificate verify failed") != std::string::npos)
        line = "broker link: TLS: the broker's certificate is not trusted by the CA file " + link->settings_.ca_file +
               " (" + t + ")";
    std::lock_guard<std::mutex> lock(link->mutex_);
    link->LogFailureLocked(line);
}

// QoS 0 with the result ignored: while the link is down the message is not sent. Callers keep the
// value in retained_ or, for the status, rely on OnConnect to build a new one.
void MqttLink::SendLocked(const std::string& topic, const std::string& payload, bool retain) {
    if (!connected_ || mosq_ == nullptr) return;
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, retain);
}

// Keeps the newest payload of each topic and sends it if the link is up. The station's status is
// not stored, because OnConnect makes a fresh one, and a stored copy sent after it would bring
// back an old time and count.
void MqttLink::PublishRetainedLocked(const std::string& topic, const std::string& payload) {
    // QoS 0: a state lost with the connection is sent again, as the latest,
    // on the next one (a QoS 1 copy resent later could overwrite a newer one).
    if (topic != StatusTopic()) retained_[topic] = payload;
    SendLocked(topic, payload, true);
}

void MqttLink::PumpEventsLocked() {
    // With 40 events queued and none in flight, 16 go out and 24 wait; each acknowledgement then
    // lets one more follow.
    while (connected_ && mosq_ != nullptr && inFlight_.size() < kEventWindow && !queue_.empty()) {
        const QueuedEvent& e = queue_.front();
        int mid = 0;
        const std::string topic = Topic("events");
        const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(e.payload.size()),
                                         e.payload.data(), 1, false);
        // The event stays at the head of the queue and is tried again at the next connection,
        // acknowledgement or new event, so the order holds.
        if (rc != MOSQ_ERR_SUCCESS) break;
        // mutex_ has been held since before the publish, so OnPublish cannot look for this id
        // until it is in the map. The pop comes last because e refers to the front of the queue.
        inFlight_[mid] = e.seq;
        queue_.pop_front();
    }
    counters_.events_pending = queue_.size() + inFlight_.size();
}

void MqttLink::PublishCameraStatus(const std::string& camera, const CameraStatus& status) {
    const std::string payload = json{{"state", status.state},
                                     {"address", status.address},
                                     {"frames_delivered", status.frames_delivered},
                                     {"frames_dropped", status.frames_dropped},
                                     {"frames_handled", status.frames_handled},
                                     {"frames_lost", status.frames_lost},
                                     {"time", FormatTime(status.time)}}
                                    .dump();
    std::lock_guard<std::mutex> lock(mutex_);
    PublishRetainedLocked(Topic("camera/" + TopicSegment(camera) + "/status"), payload);
}

void MqttLink::PublishAlarmState(const std::string& camera, const std::string& rule, const AlarmSample& sample) {
    const std::string payload = json{{"state", sample.state},
                                     {"value", Number(sample.value)},
                                     {"time", FormatTime(sample.time)},
                                     {"frame", sample.frame}}
                                    .dump();
    std::lock_guard<std::mutex> lock(mutex_);
    PublishRetainedLocked(Topic("camera/" + TopicSegment(camera) + "/alarm/" + TopicSegment(rule)), payload);
}

// Lets a sample through at most once per interval for each region topic, and only while connected;
// samples are not kept for later. The lock is released while the payload is built, so the
// connection has to be tested again before the publish.
void MqttLink::PublishRegion(const std::string& camera, const std::string& region, const RegionSample& sample) {
    const std::string topic = Topic("camera/" + TopicSegment(camera) + "/region/" + TopicSegment(region));
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!connected_) {
            ++counters_.statistics_dropped;
            return;
        }
        const auto it = lastRegion_.find(topic);
        // With an interval of 5 s, samples at 0, 3 and 5 s send the first and the last; the one at
        // 3 s counts as dropped. An interval of 0 or less thins nothing out. The steady clock
        // keeps changes of the system time out of this.
        if (it != lastRegion_.end() && settings_.statistics_interval_seconds > 0 &&
            now - it->second < std::chrono::duration<double>(settings_.statistics_interval_seconds)) {
            ++counters_.statistics_dropped;
            return;
        }
        lastRegion_[topic] = now;
    }
    const std::string payload = json{{"time", FormatTime(sample.time)},
                                     {"frame", sample.frame},
                                     {"unit", sample.unit},
                                     {"min", Number(sample.min)},
                                     {"max", Number(sample.max)},
                                     {"mean", Number(sample.mean)},
                                     {"std", Number(sample.std)},
                                     {"pixels", sample.pixels},
                                     {"no_temperature", sample.no_temperature},
                                     {"min_x", sample.min_x},
                                     {"min_y", sample.min_y},
                                     {"max_x", sample.max_x},
                                     {"max_y", sample.max_y}}
                                    .dump();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connected_ || mosq_ == nullptr ||
        mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                          false) != MOSQ_ERR_SUCCESS) {
        ++counters_.statistics_dropped;
        return;
    }
    ++counters_.statistics_published;
}

uint64_t MqttLink::PublishEvent(const EventRecord& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return 0;  // nowhere to keep it once Stop has begun
    // The spool's counter leads while it is open, and memorySeq_ follows. With 7 as the next
    // number, the event gets 7 and memorySeq_ becomes 8.
    const uint64_t seq = spoolOpen_ ? spool_.NextSeq() : memorySeq_;
    memorySeq_ = seq + 1;
    const std::string payload = json{{"seq", seq},
                                     {"station", settings_.station},
                                     {"camera", event.camera},
                                     {"rule", TextOrNull(event.rule)},
                                     {"kind", event.kind},
                                     {"state", TextOrNull(event.state)},
                                     {"previous", TextOrNull(event.previous)},
                                     {"value", Number(event.value)},
                                     {"frame", event.frame},
                                     {"time", FormatTime(event.time)},
                                     {"clip", TextOrNull(event.clip)}}
                                    .dump();
    // Written before the event is queued or sent, so once the write has succeeded a crash can
    // repeat the event but not lose it.
    if (spoolOpen_) {
        std::string error;
        if (!spool_.Append(seq, payload, &error)) {
            ++counters_.spool_errors;
            if (!spoolFailing_)
                LogLine("event spool: " + error + " (from event " + std::to_string(seq) + " on, kept in memory only)");
            spoolFailing_ = true;
        } else if (spoolFailing_) {
            spoolFailing_ = false;
            LogLine("event spool: written again from event " + std::to_string(seq) + " on");
        }
    }
    ++counters_.events_published;
    // The limit covers queue_ only, not the events in flight, and is at least 1, so front() below
    // has an element. One old event goes for each new one.
    if (queue_.size() >= std::max<size_t>(1, settings_.event_queue)) {
        // The oldest goes: the latest states matter most to a subscriber,
        // which sees the gap in the numbers and the count in the status.
        const uint64_t dropped = queue_.front().seq;
        queue_.pop_front();
        // The count rises whichever way the test goes, as it sits in the left operand. While the
        // link is down only the very first drop is logged; OnConnect later reports the total.
        if (counters_.events_dropped++ == 0 || connected_)
            LogLine("broker link: event queue full (" + std::to_string(settings_.event_queue) +
                    "), dropping the oldest events (first " + std::to_string(dropped) + ")");
        // Without this mark the dropped event would still be pending in the spool and come back at
        // the next start.
        if (spoolOpen_) {
            std::string error;
            if (!spool_.Acknowledge(dropped, &error)) ++counters_.spool_errors;
        }
        if (connected_ && !stopping_) SendLocked(StatusTopic(), StatusPayload("online"), true);
    }
    queue_.push_back({seq, payload});
    PumpEventsLocked();
    return seq;
}

// Describes three sensors per region to Home Assistant, so two regions give six messages. They are
// stored in retained_, which is why a call before the connection is up is enough.
void MqttLink::PublishDiscovery(const std::string& camera, const std::vector<std::string>& regions) {
    if (!settings_.home_assistant) return;
    const std::string station = TopicSegment(settings_.station);
    const std::string cam = TopicSegment(camera);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& region : regions) {
        const std::string reg = TopicSegment(region);
        for (const char* quantity : {"max", "min", "mean"}) {
            const std::string id = station + "_" + cam + "_" + reg + "_" + quantity;
            // Each template reads one key of the payload that PublishRegion sends, so renaming
            // max, min or mean there breaks the sensors. The unit is split into two literals
            // because C is a hex digit and would be read as part of the escape before it.
            json config{{"name", camera + " " + region + " " + quantity},
                        {"unique_id", "ircam_" + id},
                        {"object_id", "ircam_" + id},
                        {"state_topic", Topic("camera/" + cam + "/region/" + reg)},
                        {"value_template", std::string("{{ value_json.") + quantity + " }}"},
                        {"unit_of_measurement", "\xC2\xB0" "C"},
                        {"device_class", "temperature"},
                        {"state_class", "measurement"},
                        {"availability_topic", StatusTopic()},
                        {"availability_template", "{{ value_json.state }}"},
                        {"payload_available", "online"},
                        {"payload_not_available", "offline"},
                        {"device",
                         {{"identifiers", json::array({"ircam_" + station + "_" + cam})},
                          {"name", settings_.station + " " + camera},
                          {"manufacturer", "ircam"},
                          {"model", "ircam-monitor"}}}};
            PublishRetainedLocked(settings_.discovery_prefix + "/sensor/" + id + "/config", config.dump());
        }
    }
}

void MqttLink::SetDiskFull(bool full) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (diskFull_ == full) return;
    diskFull_ = full;
    LogLine(full ? "station: the disk is full" : "station: the disk has room again");
    // While the link is down nothing is sent, and OnConnect takes diskFull_ into its own status.
    // Once Stop has begun, an online status would overwrite the final offline one.
    if (!stopping_) SendLocked(StatusTopic(), StatusPayload("online"), true);
}

// Must not run on the network thread, which it joins. A second caller waits for stopMutex_, then
// finds started_ false and returns.
void MqttLink::Stop() {
    std::lock_guard<std::mutex> once(stopMutex_);
    if (!started_) return;
    std::unique_lock<std::mutex> lock(mutex_);
    // From here on PublishEvent takes nothing new, so the queue can only shrink during the wait,
    // and a connection made meanwhile announces offline.
    stopping_ = true;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(0.0, settings_.stop_flush_seconds));
    if (connected_) {
        // Sent with QoS 1, unlike the online status, so that OnPublish reports its arrival and the
        // wait below can include it. The will does not serve here, as a broker discards it on a
        // clean DISCONNECT.
        const std::string payload = StatusPayload("offline");
        int mid = 0;
        if (mosquitto_publish(mosq_, &mid, StatusTopic().c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                              true) == MOSQ_ERR_SUCCESS)
            stopStatusMid_ = mid;
        // The events in flight, and the status, while the link holds.
        changed_.wait_until(lock, deadline, [&] {
            return !connected_ || (queue_.empty() && inFlight_.empty() && (stopStatusMid_ < 0 || stopStatusAcked_));
        });
    }
    const size_t kept = queue_.size() + inFlight_.size();
    // Set only after the flush, because this flag makes NetworkLoop leave, whereas stopping_ still
    // lets it deliver.
    stopRequested_ = true;
    changed_.notify_all();
    // Released for the join: the network thread needs mutex_ to see stopRequested_ and to run
    // OnDisconnect, and would otherwise never end.
    lock.unlock();
    // The network thread sends the DISCONNECT (a clean end: no will) and
    // ends once the connection is closed, or at once when there is none.
    mosquitto_disconnect(mosq_);
    network_.join();
    lock.lock();
    // Under the lock: a publisher on another thread checks mosq_ under it.
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    connected_ = false;
    started_ = false;
    // After the join, so that acknowledgements which came in up to the end could still be written.
    spool_.Close();
    spoolOpen_ = false;
    LogLine("broker link: stopped" + (kept ? ", " + std::to_string(kept) + " undelivered events kept" +
                                                 (settings_.state_folder.empty() ? std::string(" nowhere (no state folder)")
                                                                                 : " in the spool")
                                           : std::string()));
}

LinkCounters MqttLink::Counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    LinkCounters c = counters_;
    // connected_ is kept apart from counters_ and is filled into the copy here, under the same
    // lock, so the figures belong to one moment.
    c.connected = connected_;
    return c;
}

}  // namespace ircam::monitor
