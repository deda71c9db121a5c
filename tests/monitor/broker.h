// broker.h - a real mosquitto broker for the broker link's tests, on a free
// port of 127.0.0.1 with a configuration file the test writes, and a
// subscriber over libmosquitto that keeps every message it receives.
#ifndef IRCAM_TESTS_MONITOR_BROKER_H
#define IRCAM_TESTS_MONITOR_BROKER_H

#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace ircam::test {

// A TCP port of 127.0.0.1 free when asked.
int FreePort();
bool WriteTextFile(const std::string& path, const std::string& text, unsigned mode = 0600);
std::string ReadTextFile(const std::string& path);
// The broker program, or "" where mosquitto is not installed.
std::string MosquittoProgram();

class Broker {
public:
    // folder holds the configuration, the log and the persistence file;
    // config is the text after the listener line of port.
    Broker(std::string folder, int port, std::string config = "allow_anonymous true\n");
    // Listens on host in place of 127.0.0.1, started through runPrefix (a
    // command that runs a program elsewhere, such as the broker's side of
    // tests/monitor/netns.sh); before Start.
    void RunOn(std::string host, std::vector<std::string> runPrefix);
    ~Broker() { Stop(); }
    // Starts the broker and waits (bounded) until it accepts connections.
    bool Start();
    // SIGTERM (it saves its persistence file) and waits for the end.
    void Stop();
    int port() const { return port_; }
    std::string Log() const { return ReadTextFile(folder_ + "/broker.log"); }

private:
    std::string folder_;
    int port_;
    std::string config_;
    std::string host_ = "127.0.0.1";
    std::vector<std::string> runPrefix_;
    std::unique_ptr<ChildProcess> process_;
    int starts_ = 0;
};

struct Message {
    std::string topic;
    std::string payload;
    bool retained = false;
    std::chrono::steady_clock::time_point arrived;  // when the subscriber received it
};

// Subscribes to topic (QoS 1) at every connection; reconnects by itself.
// With a client id, its session outlives a disconnection (clean session
// off), so a broker with persistence keeps its messages across a restart.
// The messages of one topic among ms.
std::vector<Message> OnTopic(const std::vector<Message>& ms, const std::string& topic);

class Subscriber {
public:
    struct Options {
        std::string clientId;
        std::string user, password;
        std::string caFile;
        std::string host = "127.0.0.1";
    };
    Subscriber(int port, std::string topic, Options options);
    Subscriber(int port, std::string topic) : Subscriber(port, std::move(topic), Options{}) {}
    ~Subscriber();
    // Waits until it has subscribed once; false after timeoutMs.
    bool WaitSubscribed(int timeoutMs);
    std::vector<Message> Messages() const;
    std::vector<Message> On(const std::string& topic) const;
    // Waits until condition holds over the messages received so far (it
    // runs under the subscriber's lock: it must not call the subscriber).
    bool WaitFor(const std::function<bool(const std::vector<Message>&)>& condition, int timeoutMs);

private:
    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnSubscribe(mosquitto*, void* self, int, int, const int*);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* m);

    std::string topic_;
    mosquitto* mosq_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Message> messages_;
    int subscribed_ = 0;
};

}  // namespace ircam::test

#endif
