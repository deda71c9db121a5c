// broker.cpp - the test broker and subscriber (see broker.h).
#include "monitor/broker.h"

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace ircam::test {

// Runs a real mosquitto process for a test and gives the test a client to watch it with.
// Broker::Start writes the configuration, launches the program, then polls the broker's log file
// and a TCP connect until both show that it listens; Stop ends the process, and RunOn has to come
// before Start to take effect. A Subscriber's callbacks run on libmosquitto's own thread: they
// fill messages_ and subscribed_ under mutex_ and notify changed_, on which the Wait methods sleep
// in the test's thread.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

bool WriteTextFile(const std::string& path, const std::string& text, unsigned mode) {
    {
        // The inner scope closes the stream, so the text is flushed before the mode is set and
        // before a caller starts a program that reads the file.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!(out << text)) return false;
    }
    return chmod(path.c_str(), mode) == 0;
}

// The condition is tested before the clock, so it runs at least once even with a timeout of 0.
bool Eventually(const std::function<bool()>& condition, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count: "aa" is found
    // twice in "aaa".
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// A file that cannot be opened reads as "", so a log that does not exist yet simply holds no
// lines.
std::string ReadTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string MosquittoProgram() {
    for (const char* p : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto"})
        if (access(p, X_OK) == 0) return p;
    return "";
}

namespace {

// The connection is made from the test's own process, not through the run prefix, so host must be
// reachable from here. It must also be a numeric IPv4 address, since inet_pton looks up no names.
bool Accepts(const std::string& host, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
        close(fd);
        return false;
    }
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

}  // namespace

Broker::Broker(std::string folder, int port, std::string config)
    : folder_(std::move(folder)), port_(port), config_(std::move(config)) {}

void Broker::RunOn(std::string host, std::vector<std::string> runPrefix) {
    host_ = std::move(host);
    runPrefix_ = std::move(runPrefix);
}

namespace {

// Times the broker's log says a broker of this folder started listening.
size_t RunningLines(const std::string& log) {
    size_t n = 0;
    for (size_t at = log.find(" running\n"); at != std::string::npos; at = log.find(" running\n", at + 1)) ++n;
    return n;
}

}  // namespace

bool Broker::Start() {
    Stop();
    // A port that FreePort gave may be taken by another test before this
    // broker binds it; a connection would then reach that test's broker. So
    // the start counts only once this broker's own log says it listens,
    // and a first start whose port was taken meanwhile takes another one
    // (a restart keeps its port: clients come back to it).
    const int attempts = starts_ == 0 ? 5 : 1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // The port changes here, so a test should read port() after Start rather than keep the
        // number it passed in.
        if (attempt > 0) port_ = FreePort();
        const std::string conf = folder_ + "/mosquitto.conf";
        // user root: a broker started as root in a user namespace cannot drop
        // to the mosquitto user; as another user the line has no effect.
        std::string text = "user root\npersistence true\npersistence_location " + folder_ +
                           "/\nautosave_interval 0\nlog_dest file " + folder_ + "/broker.log\nlog_type all\n" +
                           "listener " + std::to_string(port_) + " " + host_ + "\n" + config_;
        if (!WriteTextFile(conf, text, 0644)) return false;
        // Lines of earlier starts may still be in the log. After one earlier start this is 1, and
        // only a second line proves that the new process listens.
        const size_t before = RunningLines(Log());
        std::vector<std::string> argv = runPrefix_;
        argv.insert(argv.end(), {MosquittoProgram(), "-c", conf});
        // The number gives each launch its own error file: broker1.err, then broker2.err.
        process_ = std::make_unique<ChildProcess>(argv, "", folder_ + "/broker" + std::to_string(++starts_) + ".err");
        bool exited = false;
        for (int i = 0; i < 1000 && !exited; ++i) {  // at most 10 s
            // The log is checked first, so no connection is tried while another program might be
            // the one answering on the port.
            if (RunningLines(Log()) > before && Accepts(host_, port_)) return true;
            exited = process_->Exited();
            if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        process_.reset();
        // Only a broker that exited is worth another port. One still running but not listening
        // when the time is up ends the start.
        if (!exited) return false;
    }
    return false;
}

void Broker::Stop() {
    if (!process_) return;
    process_->Signal(SIGTERM);
    process_->Signal(SIGCONT);  // a paused broker takes the SIGTERM too
    process_->Wait(20000);
    process_.reset();
}

// SIGSTOP leaves the sockets open, so clients see a silent broker and not a closed connection.
void Broker::Pause() {
    if (process_) process_->Signal(SIGSTOP);
}

void Broker::Resume() {
    if (process_) process_->Signal(SIGCONT);
}

Subscriber::Subscriber(int port, std::string topic, Options options) : topic_(std::move(topic)) {
    mosquitto_lib_init();
    const bool clean = options.clientId.empty();
    // Without a client id the library makes one up, which it allows only with a clean session. The
    // this pointer comes back to the callbacks as self, so the object must stay at its address.
    mosq_ = mosquitto_new(clean ? nullptr : options.clientId.c_str(), clean, this);
    mosquitto_connect_callback_set(mosq_, &Subscriber::OnConnect);
    mosquitto_subscribe_callback_set(mosq_, &Subscriber::OnSubscribe);
    mosquitto_message_callback_set(mosq_, &Subscriber::OnMessage);
    // Retries come at a constant 1 s, with no growing delay, so a test need not wait long after a
    // broker restart.
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    if (!options.user.empty()) mosquitto_username_pw_set(mosq_, options.user.c_str(), options.password.c_str());
    if (!options.caFile.empty()) mosquitto_tls_set(mosq_, options.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
    mosquitto_connect_async(mosq_, options.host.c_str(), port, 10);
    // The thread starts last, once the callbacks, credentials and TLS are set. Whether the
    // connection worked shows later, through WaitSubscribed.
    mosquitto_loop_start(mosq_);
}

Subscriber::~Subscriber() {
    // The thread ends by itself after the DISCONNECT (cancelling it could
    // leave a lock of the library held).
    mosquitto_disconnect(mosq_);
    // Without force this joins the thread, which ends only because of the disconnect before it.
    // After it no callback can touch the members being destroyed.
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

void Subscriber::OnConnect(mosquitto* m, void* self, int rc) {
    if (rc == 0) mosquitto_subscribe(m, nullptr, static_cast<Subscriber*>(self)->topic_.c_str(), 1);
}

void Subscriber::OnSubscribe(mosquitto*, void* self, int, int, const int*) {
    auto* s = static_cast<Subscriber*>(self);
    std::lock_guard<std::mutex> lock(s->mutex_);
    ++s->subscribed_;
    s->changed_.notify_all();
}

void Subscriber::OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
    auto* s = static_cast<Subscriber*>(self);
    std::lock_guard<std::mutex> lock(s->mutex_);
    // The library frees the message after the callback, so topic and payload are copied. The
    // payload has no terminator and may hold zero bytes, hence the explicit length.
    s->messages_.push_back({m->topic, std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)),
                            m->retain, std::chrono::steady_clock::now()});
    s->changed_.notify_all();
}

bool Subscriber::WaitSubscribed(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return subscribed_ > 0; });
}

std::vector<Message> Subscriber::Messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

// With five messages received, Since(3) gives the last two, so a count taken earlier serves as a
// mark for what came after it.
std::vector<Message> Subscriber::Since(size_t first) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (first >= messages_.size()) return {};
    return std::vector<Message>(messages_.begin() + static_cast<std::ptrdiff_t>(first), messages_.end());
}

std::vector<Message> OnTopic(const std::vector<Message>& ms, const std::string& topic) {
    std::vector<Message> out;
    for (const Message& m : ms)
        if (m.topic == topic) out.push_back(m);
    return out;
}

std::vector<Message> Subscriber::On(const std::string& topic) const { return OnTopic(Messages(), topic); }

// The condition sees every message since construction, not just new ones, and is tested at once,
// so messages that arrived before the call count too.
bool Subscriber::WaitFor(const std::function<bool(const std::vector<Message>&)>& condition, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return condition(messages_); });
}

}  // namespace ircam::test
