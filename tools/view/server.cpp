// server.cpp - HTTP requests to Viewer calls: who may ask checked and
// parameters parsed here, answers built by the Viewer.
#include "server.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "playback.h"
#include "viewer.h"

namespace ircam::view {

namespace {

// Runs every connection on a thread of its own: a request that waits for a
// frame holds its connection's thread only, never one of a few shared
// workers. Beyond the limit, connections wait for a thread to finish. Every
// thread is joined, by a later enqueue or at shutdown.
class ConnectionThreads final : public httplib::TaskQueue {
public:
    explicit ConnectionThreads(size_t limit) : limit_(limit) {}
    // A std::thread destroyed before it is joined ends the whole program, so the destructor joins
    // too. A second shutdown finds both containers empty and returns at once.
    ~ConnectionThreads() override { shutdown(); }

    // Takes over the handles of ended threads under the lock and joins them after releasing it, so
    // that connections starting or ending meanwhile do not wait for the joins.
    void enqueue(std::function<void()> task) override {
        std::vector<std::thread> finished;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished.swap(finished_);
            if (threads_.size() < limit_) {
                const uint64_t id = nextId_++;
                // The thread finds itself in threads_ only under the lock held here.
                threads_.emplace(id, std::thread(&ConnectionThreads::Run, this, id, std::move(task)));
            } else {
                // Run looks into waiting_ under this same lock before a thread leaves, so a task
                // queued while threads_ is full is picked up by one of them. This needs a limit of
                // at least 1: with 0 there would be no thread to take it.
                waiting_.push_back(std::move(task));
            }
        }
        for (std::thread& t : finished) t.join();
    }

    // Waits for the running tasks and for the queued ones too, because a thread leaves threads_
    // when waiting_ is empty and not before. A task that does not return keeps shutdown waiting,
    // and nothing may be enqueued afterwards.
    void shutdown() override {
        std::vector<std::thread> finished;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ended_.wait(lock, [&] { return threads_.empty(); });
            finished.swap(finished_);
        }
        for (std::thread& t : finished) t.join();
    }

private:
    // The body of each connection thread: it runs its first task, then queued ones as long as
    // there are any. A thread cannot join itself, so at the end it hands its own handle to
    // finished_ for another thread to join.
    void Run(uint64_t id, std::function<void()> task) {
        for (;;) {
            task();
            // Taken after the task, so tasks run without the lock. It is released at the end of
            // each turn of the loop, before the next task begins.
            std::lock_guard<std::mutex> lock(mutex_);
            if (waiting_.empty()) {
                auto self = threads_.find(id);
                // The handle is moved out before the entry is erased; erasing it while it still
                // owned the running thread would end the program.
                finished_.push_back(std::move(self->second));
                threads_.erase(self);
                ended_.notify_all();
                return;
            }
            task = std::move(waiting_.front());
            waiting_.pop_front();
        }
    }

    const size_t limit_;
    std::mutex mutex_;
    // Signalled whenever a thread leaves threads_; shutdown waits on it until none is left.
    std::condition_variable ended_;
    std::map<uint64_t, std::thread> threads_;  // running
    std::vector<std::thread> finished_;        // ended, to be joined
    // Holds tasks only while threads_ is at its limit: enqueue adds here when it is full, and a
    // thread takes the next task instead of leaving.
    std::deque<std::function<void()>> waiting_;
    // Gives each thread a key of its own, by which Run finds its entry. A number is not used again
    // after its thread has ended.
    uint64_t nextId_ = 0;
};

// Copies a Reply into httplib's response. Headers are added to those already there, so a handler
// may set more before or after this call.
void Send(httplib::Response& res, const Reply& reply) {
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name.c_str(), value);
    // An empty 204 gets no content and no content type, as it has no body. Other statuses get
    // both, even when the body is empty.
    if (!reply.body.empty() || reply.status != 204) res.set_content(reply.body, reply.type.c_str());
}

// The reason is escaped because it may quote the request, such as the path or a camera's name, and
// has to stay inside the JSON string.
void Refuse(httplib::Response& res, int status, const std::string& reason) {
    Reply r;
    r.status = status;
    r.body = "{\"error\":\"" + JsonEscape(reason) + "\"}";
    Send(res, r);
}

void BadRequest(httplib::Response& res, const std::string& reason) { Refuse(res, 400, reason); }

// A whole decimal number (digits only), or nothing.
std::optional<uint64_t> ParseUnsigned(const std::string& v) {
    // Nineteen digits make at most 9999999999999999999, below 2^64, so strtoull cannot overflow.
    // The digit test also keeps out signs and leading spaces, which strtoull would take. The
    // result may still exceed a signed 64-bit number, so callers limit it before narrowing.
    if (v.empty() || v.size() > 19 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::strtoull(v.c_str(), nullptr, 10);
}

// For parameters that must be given: absent and malformed both come back as nothing. Where absence
// is allowed, OptionalUnsigned tells the two apart.
std::optional<uint64_t> Unsigned(const httplib::Request& req, const char* name) {
    if (!req.has_param(name)) return std::nullopt;
    return ParseUnsigned(req.get_param_value(name));
}

// An optional whole number parameter: fallback when absent, false when
// present but not a whole number.
bool OptionalUnsigned(const httplib::Request& req, const char* name, uint64_t fallback, uint64_t* out) {
    if (!req.has_param(name)) {
        *out = fallback;
        return true;
    }
    const auto v = ParseUnsigned(req.get_param_value(name));
    // *out keeps its old value when the parameter is malformed.
    if (v) *out = *v;
    return v.has_value();
}

// The run a request names: empty when absent, nothing when malformed.
std::optional<std::string> RunParam(const httplib::Request& req) {
    if (!req.has_param("run")) return std::string();
    const std::string v = req.get_param_value("run");
    // A run that is given but empty counts as malformed, unlike one left out, which gives an empty
    // string.
    if (v.empty() || v.size() > 32 || !std::all_of(v.begin(), v.end(), [](char c) { return std::isxdigit(c); }))
        return std::nullopt;
    return v;
}

std::optional<double> Real(const httplib::Request& req, const char* name) {
    if (!req.has_param(name)) return std::nullopt;
    const std::string v = req.get_param_value(name);
    char* end = nullptr;
    const double d = std::strtod(v.c_str(), &end);
    // strtod stops at the first character it cannot use, so the whole text must have been
    // consumed: 1e2 is taken as 100, while 20C is refused because the end stays at C.
    if (v.empty() || end != v.c_str() + v.size()) return std::nullopt;
    return d;
}

// The camera a request names (camera=N, its number from 1, or its
// address); the first when the request names none. Nothing, with the
// answer sent, when it names no camera of this viewer.
std::optional<size_t> CameraParam(const httplib::Request& req, const Viewer& viewer, httplib::Response& res) {
    // The result is an index from 0, while the request counts cameras from 1; a request with no
    // camera therefore gives 0.
    if (!req.has_param("camera")) return size_t{0};
    const std::string v = req.get_param_value("camera");
    // Fifteen characters hold the longest dotted address, 255.255.255.255. What passes consists of
    // digits and dots alone and is then matched against the viewer's cameras.
    if (v.empty() || v.size() > 15 ||
        !std::all_of(v.begin(), v.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
        BadRequest(res, "camera must be a camera's number (1 for the first) or its address");
        return std::nullopt;
    }
    const auto camera = viewer.FindCamera(v);
    // A well-formed name that matches no camera is answered 404, a malformed one 400 above.
    if (!camera) Refuse(res, 404, "no camera " + v + " in this viewer; its cameras: " + viewer.CameraList());
    return camera;
}

std::string Lower(std::string s) {
    // tolower is undefined for negative values, which a plain char may hold for bytes above 127;
    // hence the unsigned char parameter.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The names this server answers to, as "host:port": on the loopback
// 127.0.0.1 and localhost, beyond it the address the connection came to.
bool OwnHost(const std::string& host, const httplib::Request& req, const Access& access) {
    const std::string h = Lower(host), p = ":" + std::to_string(req.local_port);
    // Without the test for an empty local_addr, a missing address would leave just the port to
    // compare with.
    if (access.beyondLoopback) return !req.local_addr.empty() && h == Lower(req.local_addr) + p;
    return h == "127.0.0.1" + p || h == "localhost" + p;
}

bool OwnOrigin(const std::string& origin, const httplib::Request& req, const Access& access) {
    const std::string o = Lower(origin), scheme = access.tls ? "https://" : "http://";
    return o.rfind(scheme, 0) == 0 && OwnHost(o.substr(scheme.size()), req, access);
}

// The text of a base64 string; nothing when it is not one.
std::optional<std::string> Base64(const std::string& text) {
    std::string out;
    // value collects six bits per character and bits counts those not yet written out. For "TW" it
    // is 19 * 64 + 22 = 1238 with 12 bits; shifting right by the 4 left over gives 77, the letter
    // M.
    unsigned value = 0;
    int bits = 0;
    size_t padding = 0;
    for (char ch : text) {
        int d = -1;
        if (ch >= 'A' && ch <= 'Z') d = ch - 'A';
        else if (ch >= 'a' && ch <= 'z') d = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9') d = ch - '0' + 52;
        else if (ch == '+') d = 62;
        else if (ch == '/') d = 63;
        else if (ch == '=') {
            // Padding is counted here, and any other character after it is refused by the test
            // below.
            ++padding;
            continue;
        }
        if (d < 0 || padding) return std::nullopt;
        // The shift may push old bits off the top of value. They have been written out by then,
        // and unsigned arithmetic drops them without harm.
        value = (value << 6) | static_cast<unsigned>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((value >> bits) & 0xff));
        }
    }
    // "QQ==" has four characters with two of padding and decodes to "A"; the four bits left over
    // are dropped. Text whose length is not a multiple of four is refused.
    if (padding > 2 || (text.size() % 4) != 0) return std::nullopt;
    return out;
}

// Whether the request names one of the users (Authorization: Basic).
bool Authorized(const httplib::Request& req, const Access& access) {
    const std::string header = req.get_header_value("Authorization");
    // The scheme is compared without regard to case, together with the space that ends it. The
    // length is tested first so that substr has six characters to take.
    if (header.size() < 6 || Lower(header.substr(0, 6)) != "basic ") return false;
    size_t start = 6;
    while (start < header.size() && header[start] == ' ') ++start;
    std::optional<std::string> pair = Base64(header.substr(start));
    if (!pair) return false;
    // Splits at the first colon, so a password may contain colons and a user name may not:
    // user:a:b is the user "user" with the password "a:b".
    const size_t colon = pair->find(':');
    // The result is kept in a variable rather than returned at once, so that the decoded pair is
    // wiped whether or not it held a colon or matched a user.
    bool ok = false;
    if (colon != std::string::npos) {
        std::string password = pair->substr(colon + 1);
        ok = tools::CheckUser(access.users, pair->substr(0, colon), password);
        tools::Wipe(&password);
    }
    tools::Wipe(&*pair);
    return ok;
}

// Methods that read are exempt from the Origin check. This holds as long as GET routes change
// nothing, which is why changes are registered as POST.
bool ChangesState(const std::string& method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

// A POST route's handler: the parameters come in the query, so a body (none,
// or any within the payload limit) is read and set aside.
using PostHandler = std::function<void(const httplib::Request&, httplib::Response&)>;
// With a ContentReader in its signature, httplib leaves reading the body to the handler. An unread
// body would stay on the connection ahead of the next request. The inner handler is copied into
// the lambda, since the route outlives this call.
void AddPost(httplib::Server& server, const char* path, PostHandler handler) {
    server.Post(path, [handler](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& content) {
        // Without a length the body would run to the end of the connection.
        if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding"))
            content([](const char*, size_t) { return true; });
        handler(req, res);
    });
}

// A POST route that takes a body (JSON), at most the payload limit.
using BodyHandler = std::function<void(const httplib::Request&, httplib::Response&, const std::string&)>;
void AddPostWithBody(httplib::Server& server, const char* path, BodyHandler handler) {
    server.Post(path, [handler](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& content) {
        std::string body;
        // Without a length there is no body to read, and the handler gets an empty string.
        // Otherwise the body arrives in pieces, which are appended in order; returning true asks
        // for the next one.
        if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding"))
            content([&body](const char* data, size_t size) {
                body.append(data, size);
                return true;
            });
        handler(req, res, body);
    });
}

}  // namespace

// Has to run before the server binds and listens, as the socket options apply when the socket is
// made and the task queue is requested when listening starts. httplib owns the queue it gets from
// new and deletes it when listening ends.
void Configure(httplib::Server& server) {
    server.new_task_queue = [] { return new ConnectionThreads(kMaxConnections); };
    // SO_REUSEADDR alone: a restarted viewer may take its port at once, but
    // a second program on it is refused instead of sharing its connections.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // The largest body is a camera's regions and rules: 64 polygons of 64 points.
    server.set_payload_max_length(kMaxBody);
}

namespace {

// What both the live viewer and the playback serve: who may ask, the run in
// every answer, reasons for httplib's own errors, the page and the palettes.
void AddCommonRoutes(httplib::Server& server, const std::string& run, std::string_view page,
                     const Access& access = {}) {
    // Runs before any route. The Host is checked first, so a request under a foreign name is not
    // even asked for a password; then the user, then the Origin of a changing request. Handled
    // ends the request with the answer set here, Unhandled lets routing go on. access is captured
    // by value, because the handler outlives the caller's reference.
    server.set_pre_routing_handler([access](const httplib::Request& req, httplib::Response& res) {
        // A page of another site that reaches this port through a name of
        // its own (DNS rebinding) sends that name as its Host.
        if (!OwnHost(req.get_header_value("Host"), req, access)) {
            const std::string port = std::to_string(req.local_port);
            Refuse(res, 403, access.beyondLoopback
                                 ? "this viewer answers only to " + std::string(access.tls ? "https://" : "http://") +
                                       req.local_addr + ":" + port + "/"
                                 : "this viewer answers only to http://127.0.0.1:" + port + "/ and http://localhost:" +
                                       port + "/");
            return httplib::Server::HandlerResponse::Handled;
        }
        // An empty list of users means that no password is asked for.
        if (!access.users.empty() && !Authorized(req, access)) {
            Refuse(res, 401, "give the user name and password of the viewer's users file");
            // Added after Refuse, which leaves existing headers alone. This header with status 401
            // is what makes a browser ask for the name and password.
            res.set_header("WWW-Authenticate", "Basic realm=\"" + access.realm + "\", charset=\"UTF-8\"");
            return httplib::Server::HandlerResponse::Handled;
        }
        // Browsers send Origin with a POST. A request without one, as other programs send, is not
        // refused here.
        if (ChangesState(req.method) && req.has_header("Origin") &&
            !OwnOrigin(req.get_header_value("Origin"), req, access)) {
            Refuse(res, 403, "requests that change something are taken only from the viewer's own page");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_post_routing_handler([run](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Viewer-Run", run);
    });
    // Errors that httplib answers itself (no such route, a request it could
    // not read) get a reason too.
    server.set_error_handler(httplib::Server::HandlerWithResponse([run](const httplib::Request& req,
                                                                       httplib::Response& res) {
        // httplib calls this handler for error statuses set by the routes as well. Those answers
        // already carry their reason in the body and must pass unchanged.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        std::string reason;
        switch (res.status) {
            // The path comes from the client; Refuse escapes it before it goes into the JSON.
            case 404: reason = "no such resource: " + req.path; break;
            case 413: reason = "the request's body is larger than " + std::to_string(kMaxBody / 1024) + " KiB"; break;
            default: reason = "the request could not be read (" + std::to_string(res.status) + ")";
        }
        Refuse(res, res.status, reason);
        if (!res.has_header("X-Viewer-Run")) res.set_header("X-Viewer-Run", run);
        return httplib::Server::HandlerResponse::Handled;
    }));

    // A copy, because page is a view of text whose lifetime is the caller's affair, while the
    // route lasts as long as the server.
    const std::string html(page);
    server.Get("/", [html](const httplib::Request&, httplib::Response& res) {
        // The browser must fetch the page anew each time instead of showing a stored one.
        res.set_header("Cache-Control", "no-store");
        res.set_content(html, "text/html; charset=utf-8");
    });
    server.Get("/palettes", [](const httplib::Request&, httplib::Response& res) { Send(res, PaletteNames()); });
    // The pattern has to match the entire path, so PaletteColours receives lower-case letters and
    // nothing else. Other paths find no route and get the 404 of the error handler.
    server.Get(R"(/palette/([a-z]+))", [](const httplib::Request& req, httplib::Response& res) {
        Send(res, PaletteColours(req.matches[1]));
    });
}

// The parameters of GET /frame.
struct FrameQuery {
    // The initial values repeat the fallbacks of ParseFrameQuery, which sets all four members when
    // it succeeds.
    uint64_t after = 0;
    std::chrono::milliseconds wait{1000};
    std::string run;
    int step = 1;
};

// False, with the answer sent, when one is malformed.
bool ParseFrameQuery(const httplib::Request& req, httplib::Response& res, FrameQuery* q) {
    // wait and step are read as 64-bit numbers first and converted after their ranges are settled.
    uint64_t wait = 0, step = 1;
    const auto run = RunParam(req);
    if (!OptionalUnsigned(req, "after", 0, &q->after)) {
        BadRequest(res, "after must be a frame number (a whole number, 0 for the newest)");
        return false;
    }
    // The page asks again at once after a 204, so a short wait costs nothing.
    if (!OptionalUnsigned(req, "wait", 1000, &wait)) {
        BadRequest(res, "wait must be a whole number of milliseconds");
        return false;
    }
    if (!run) {
        BadRequest(res, "run must be the viewer's run as it gives it (hexadecimal digits)");
        return false;
    }
    // The allowed steps are tested on the full 64-bit value, so the cast to int below cannot turn
    // a huge number into a valid step.
    if (!OptionalUnsigned(req, "step", 1, &step) || !ValidStep(step)) {
        BadRequest(res, "step must be 1, 2, 4 or 8");
        return false;
    }
    // A request holds its connection's thread for at most 5 s: wait=60000 becomes 5000. The limit
    // is applied before the conversion to milliseconds, whose count is signed and could not hold
    // every value ParseUnsigned accepts.
    q->wait = std::chrono::milliseconds(std::min<uint64_t>(wait, 5000));
    q->run = *run;
    q->step = static_cast<int>(step);
    return true;
}

// A link or an image of another page could send a GET: it changes nothing.
void RefuseGets(httplib::Server& server, std::initializer_list<const char*> paths) {
    // The lambda keeps the pointer, not a copy of the text, so the paths must be string literals
    // or live as long as the server.
    for (const char* path : paths) {
        server.Get(path, [path](const httplib::Request&, httplib::Response& res) {
            Refuse(res, 405, std::string(path) + " changes something: send it as a POST");
            // A 405 answer has to name the methods the resource does take.
            res.set_header("Allow", "POST");
        });
    }
}

}  // namespace

// The routes keep a reference to viewer, which must outlive the server's last request; page and
// access are copied. A route checks its parameters before it calls the Viewer. Where CameraParam
// returns nothing, the answer is already set and the route just returns.
void AddRoutes(httplib::Server& server, Viewer& viewer, std::string_view page, const Access& access) {
    AddCommonRoutes(server, viewer.Run(), page, access);
    server.Get("/frame", [&viewer](const httplib::Request& req, httplib::Response& res) {
        FrameQuery q;
        if (!ParseFrameQuery(req, res, &q)) return;
        const auto camera = CameraParam(req, viewer, res);
        if (!camera) return;
        // May block up to the wait given. It holds this connection's own thread meanwhile, so
        // other requests go on.
        Send(res, viewer.Frame(*camera, q.after, q.wait, q.run, q.step));
    });
    server.Get("/temperature", [&viewer](const httplib::Request& req, httplib::Response& res) {
        const auto frame = Unsigned(req, "frame"), x = Unsigned(req, "x"), y = Unsigned(req, "y");
        const auto run = RunParam(req);
        if (!frame || !x || !y) return BadRequest(res, "give frame, x and y as whole numbers");
        if (!run) return BadRequest(res, "run must be the viewer's run as it gives it (hexadecimal digits)");
        const auto camera = CameraParam(req, viewer, res);
        if (!camera) return;
        // Limited before the cast to int: 4294967301 would otherwise wrap round to 5 and name a
        // pixel near the corner, while now it becomes 1048576.
        Send(res, viewer.Temperature(*camera, *frame, static_cast<int>(std::min<uint64_t>(*x, 1u << 20)),
                                     static_cast<int>(std::min<uint64_t>(*y, 1u << 20)), *run));
    });
    server.Get("/status", [&viewer](const httplib::Request& req, httplib::Response& res) {
        // The condition tests whether there is a camera, not its value, so index 0, the first
        // camera, passes.
        if (const auto camera = CameraParam(req, viewer, res)) Send(res, viewer.Status(*camera));
    });
    AddPost(server, "/lens-cap", [&viewer](const httplib::Request& req, httplib::Response& res) {
        if (const auto camera = CameraParam(req, viewer, res)) Send(res, viewer.StartLensCap(*camera));
    });
    AddPost(server, "/lens-cap/cancel", [&viewer](const httplib::Request& req, httplib::Response& res) {
        if (const auto camera = CameraParam(req, viewer, res)) Send(res, viewer.CancelLensCap(*camera));
    });
    AddPost(server, "/message/answer", [&viewer](const httplib::Request& req, httplib::Response& res) {
        // The message's id is all this route passes on; unlike its neighbours it takes no camera.
        const auto id = Unsigned(req, "id");
        if (!id) return BadRequest(res, "give the message's id");
        Send(res, viewer.AnswerMessage(*id));
    });
    AddPost(server, "/focus", [&viewer](const httplib::Request& req, httplib::Response& res) {
        // A missing type is passed on as an empty string, the same as an empty one; what it means
        // is decided by Focus.
        if (const auto camera = CameraParam(req, viewer, res))
            Send(res, viewer.Focus(*camera, req.has_param("type") ? req.get_param_value("type") : ""));
    });
    AddPost(server, "/ambient", [&viewer](const httplib::Request& req, httplib::Response& res) {
        const auto celsius = Real(req, "celsius");
        if (!celsius) return BadRequest(res, "give the ambient temperature as celsius=T");
        if (const auto camera = CameraParam(req, viewer, res)) Send(res, viewer.Ambient(*camera, *celsius));
    });
    AddPost(server, "/object", [&viewer](const httplib::Request& req, httplib::Response& res) {
        Viewer::ObjectChange change;
        bool any = false;
        // Pairs each parameter's name with the address of the member it sets, so one loop reads
        // all four. The first pair is spelled out to give the compiler the type of the others.
        for (auto [name, field] : {std::pair{"emissivity", &change.emissivity}, {"reflected", &change.reflected},
                                   {"atmosphere", &change.atmosphere}, {"transmission", &change.transmission}}) {
            if (!req.has_param(name)) continue;
            *field = Real(req, name);
            // A malformed number ends the request before the Viewer is called, so good values
            // beside it are not applied on their own.
            if (!*field) return BadRequest(res, std::string(name) + " must be a number");
            any = true;
        }
        // A request that names none of the four is refused rather than passed on as a change of
        // nothing.
        if (!any) return BadRequest(res, "give emissivity, reflected, atmosphere or transmission");
        if (const auto camera = CameraParam(req, viewer, res)) Send(res, viewer.Object(*camera, change));
    });
    AddPost(server, "/record", [&viewer](const httplib::Request& req, httplib::Response& res) {
        if (const auto camera = CameraParam(req, viewer, res)) Send(res, viewer.StartRecording(*camera));
    });
    AddPost(server, "/record/stop", [&viewer](const httplib::Request& req, httplib::Response& res) {
        if (const auto camera = CameraParam(req, viewer, res)) Send(res, viewer.StopRecording(*camera));
    });
    AddPost(server, "/snapshot", [&viewer](const httplib::Request& req, httplib::Response& res) {
        const std::string palette = req.has_param("palette") ? req.get_param_value("palette") : "";
        if (const auto camera = CameraParam(req, viewer, res)) Send(res, viewer.Snapshot(*camera, palette));
    });
    server.Get("/regions", [&viewer](const httplib::Request& req, httplib::Response& res) {
        if (const auto camera = CameraParam(req, viewer, res)) Send(res, viewer.Regions(*camera));
    });
    // The body goes on as raw text; its JSON is not looked at here. GET /regions above reads the
    // same resource, so this path does not belong in the RefuseGets list below.
    AddPostWithBody(server, "/regions",
                    [&viewer](const httplib::Request& req, httplib::Response& res, const std::string& body) {
                        if (const auto camera = CameraParam(req, viewer, res))
                            Send(res, viewer.SetRegions(*camera, body));
                    });
    server.Get("/statistics", [&viewer](const httplib::Request& req, httplib::Response& res) {
        uint64_t frame = 0;
        if (!OptionalUnsigned(req, "frame", 0, &frame))
            return BadRequest(res, "frame must be a frame number (a whole number, 0 for the newest)");
        if (const auto camera = CameraParam(req, viewer, res)) Send(res, viewer.Statistics(*camera, frame));
    });
    server.Get("/events", [&viewer](const httplib::Request& req, httplib::Response& res) {
        uint64_t after = 0;
        if (!OptionalUnsigned(req, "after", 0, &after))
            return BadRequest(res, "after must be an event number (a whole number, 0 for all kept)");
        if (const auto camera = CameraParam(req, viewer, res)) Send(res, viewer.Events(*camera, after));
    });
    server.Get("/trend", [&viewer](const httplib::Request& req, httplib::Response& res) {
        const auto region = Unsigned(req, "region");
        if (!region) return BadRequest(res, "give the region's index as region=R (0 for the first)");
        if (const auto camera = CameraParam(req, viewer, res))
            Send(res, viewer.Trend(*camera, static_cast<int>(std::min<uint64_t>(*region, 1u << 20))));
    });
    // A path added with AddPost belongs in this list too, unless it has a GET route of its own;
    // otherwise a GET for it is answered 404 as if it did not exist.
    RefuseGets(server, {"/lens-cap", "/lens-cap/cancel", "/message/answer", "/focus", "/ambient", "/object", "/record",
                        "/record/stop", "/snapshot"});
}

// The same page is served with the recording's routes in place of the camera's. No Access is
// given, so the default one applies to the common checks. The routes refer to playback, which must
// outlive the server's last request.
void AddPlaybackRoutes(httplib::Server& server, Playback& playback, std::string_view page) {
    AddCommonRoutes(server, playback.Run(), page);
    server.Get("/frame", [&playback](const httplib::Request& req, httplib::Response& res) {
        FrameQuery q;
        if (!ParseFrameQuery(req, res, &q)) return;
        // camera=1 is accepted so that a request written for the live viewer works here as well;
        // the comparison is with the text, so 01 is refused.
        if (req.has_param("camera") && req.get_param_value("camera") != "1")
            return Refuse(res, 404, "a recording has one camera, 1");
        Send(res, playback.Frame(q.after, q.wait, q.run, q.step));
    });
    server.Get("/temperature", [&playback](const httplib::Request& req, httplib::Response& res) {
        const auto index = Unsigned(req, "index"), x = Unsigned(req, "x"), y = Unsigned(req, "y");
        if (!index || !x || !y) return BadRequest(res, "give index (of the recording's frame), x and y as whole numbers");
        // 2^40 fits a signed 64-bit index and 2^20 an int, so neither cast can turn a huge number
        // into a negative or small one.
        Send(res, playback.Temperature(static_cast<int64_t>(std::min<uint64_t>(*index, 1ull << 40)),
                                       static_cast<int>(std::min<uint64_t>(*x, 1u << 20)),
                                       static_cast<int>(std::min<uint64_t>(*y, 1u << 20))));
    });
    server.Get("/status", [&playback](const httplib::Request&, httplib::Response& res) { Send(res, playback.Status()); });
    server.Get("/regions", [&playback](const httplib::Request&, httplib::Response& res) { Send(res, playback.Regions()); });
    server.Get("/events", [&playback](const httplib::Request& req, httplib::Response& res) {
        uint64_t after = 0;
        if (!OptionalUnsigned(req, "after", 0, &after))
            return BadRequest(res, "after must be an event number (a whole number, 0 for all)");
        Send(res, playback.Events(after));
    });
    AddPost(server, "/play", [&playback](const httplib::Request&, httplib::Response& res) { Send(res, playback.Play()); });
    AddPost(server, "/pause", [&playback](const httplib::Request&, httplib::Response& res) {
        Send(res, playback.Pause());
    });
    AddPost(server, "/step", [&playback](const httplib::Request& req, httplib::Response& res) {
        // Without by, the step is one frame forward.
        long long by = 1;
        if (req.has_param("by")) {
            const std::string v = req.get_param_value("by");
            char* end = nullptr;
            by = std::strtoll(v.c_str(), &end, 10);
            // The end must be the end of the text, so 3x is refused. Twelve characters, a sign
            // included, keep the number far inside the range of long long.
            if (v.empty() || end != v.c_str() + v.size() || v.size() > 12)
                return BadRequest(res, "by must be a whole number of frames (negative: back)");
        }
        Send(res, playback.Step(by));
    });
    AddPost(server, "/seek", [&playback](const httplib::Request& req, httplib::Response& res) {
        const auto index = Unsigned(req, "index");
        if (!index) return BadRequest(res, "give the frame's index as index=N (0 for the first)");
        // The limit makes the cast to a signed number exact. An index beyond the recording's end
        // is left to Seek.
        Send(res, playback.Seek(static_cast<int64_t>(std::min<uint64_t>(*index, 1ull << 40))));
    });
    RefuseGets(server, {"/play", "/pause", "/step", "/seek"});
}

namespace {

// Takes the first error from OpenSSL's queue, which belongs to the calling thread, and clears the
// rest, so that a later failure is not explained by an older one. Without a code the text is
// returned as it is.
std::string TlsError(const std::string& what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return what;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return what + " (" + text + ")";
}

// Reads a public file (the certificate) whole.
bool ReadPublicFile(const std::string& path, std::string* text, std::string* error) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *error = "cannot open the TLS certificate " + path + ": " + std::strerror(errno);
        return false;
    }
    char buffer[4096];
    // Reading stops once text has reached 1 MiB. The pieces are appended, so text must be empty at
    // the call.
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0 && text->size() < (1u << 20)) text->append(buffer, n);
    std::fclose(f);
    return true;
}

// The certificate, its chain and the key onto ctx.
bool SetUpTls(SSL_CTX& ctx, const std::string& certificate, const std::string& key, std::string* error) {
    std::string certText, keyText;
    // Without a key file the certificate's file holds the key as well, so it is read through
    // ReadPrivateFile as a key is. With one, the certificate is read as a public file and the key
    // alone as a private one.
    if (key.empty() ? !tools::ReadPrivateFile(certificate, "TLS certificate and key", &certText, error)
                    : !ReadPublicFile(certificate, &certText, error) ||
                          !tools::ReadPrivateFile(key, "TLS key", &keyText, error))
        return false;
    if (key.empty()) keyText = certText;
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    bool ok = true;
    // The BIO reads straight from certText without a copy, so the string must not change or go
    // before BIO_free.
    BIO* certs = BIO_new_mem_buf(certText.data(), static_cast<int>(certText.size()));
    // The first certificate in the file is taken as the server's own, and those after it as its
    // chain, so their order in the file matters.
    X509* leaf = certs ? PEM_read_bio_X509(certs, nullptr, nullptr, nullptr) : nullptr;
    if (!leaf || SSL_CTX_use_certificate(&ctx, leaf) != 1) {
        *error = TlsError("the TLS certificate " + certificate + " holds no certificate that can be used");
        ok = false;
    }
    // The context holds a reference of its own, so this one is given up on success and failure
    // alike; null is allowed.
    X509_free(leaf);
    while (ok) {
        // Blocks of another kind, such as a key in the same file, are skipped. Null means that no
        // further certificate could be read and ends the loop.
        X509* next = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr);
        if (!next) break;
        if (SSL_CTX_add_extra_chain_cert(&ctx, next) != 1) X509_free(next);  // taken by the context on success
    }
    ERR_clear_error();  // the end of the chain reads as an error
    BIO_free(certs);
    if (ok) {
        BIO* keys = BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size()));
        EVP_PKEY* pkey = keys ? PEM_read_bio_PrivateKey(keys, nullptr, nullptr, nullptr) : nullptr;
        // The certificate must already be on the context at this point, since the check in the
        // next branch compares the key with it.
        if (!pkey || SSL_CTX_use_PrivateKey(&ctx, pkey) != 1) {
            *error = TlsError("the TLS key " + (key.empty() ? certificate : key) + " holds no key that can be used");
            ok = false;
        } else if (SSL_CTX_check_private_key(&ctx) != 1) {
            *error = TlsError("the TLS key " + (key.empty() ? certificate : key) + " is not the key of the certificate " +
                              certificate);
            ok = false;
        }
        // The context keeps its own reference to the key. Both calls accept null, so the failed
        // cases need no branch.
        EVP_PKEY_free(pkey);
        BIO_free(keys);
    }
    // Wiped after both BIOs are freed, since they read from these strings. certText is wiped too
    // because it holds the key when there is no key file.
    tools::Wipe(&keyText);
    tools::Wipe(&certText);
    return ok;
}

}  // namespace

// Returns a server with its certificate in place, or null with the reason in *error. The result is
// a plain httplib::Server to its users: Configure, the routes and Listen work on it as on one
// without TLS, and the caller has still to apply them.
std::unique_ptr<httplib::Server> MakeTlsServer(const std::string& certificate, const std::string& key,
                                               std::string* error) {
    std::string why;
    // The constructor runs the callback before it returns, so capturing certificate, key and why
    // by reference is sound.
    auto server = std::make_unique<httplib::SSLServer>(
        [&](SSL_CTX& ctx) { return SetUpTls(ctx, certificate, key, &why); });
    // A false result from SetUpTls makes the server invalid and leaves its reason in why. An empty
    // why means that the failure came from elsewhere, and OpenSSL's own error is used.
    if (!server->is_valid()) {
        *error = why.empty() ? TlsError("TLS could not be set up") : why;
        return nullptr;
    }
    return server;
}

namespace {

// Runs listen_after_bind on a thread of its own once the server accepts
// connections (waiting at most 5 s).
std::thread Run(httplib::Server& server) {
    // The server must be bound already, and must live until this thread is joined, as the lambda
    // refers to it.
    std::thread listener([&server] { server.listen_after_bind(); });
    // 500 turns of 10 ms make the 5 s. Waiting matters because stop() has no effect on a server
    // that is not yet running. The thread is returned even if the time runs out.
    for (int i = 0; i < 500 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return listener;
}

// One request, once in the process, through a server of its own that no
// page knows. httplib builds the regular expressions it parses requests and
// answers with on first use, in function-local statics; the system's
// httplib is built without ThreadSanitizer, which then cannot see the guard
// that orders that first use between two connections of a sanitizer-built
// host, and would report them. Built here, and that server's threads
// joined, they are in place before the viewer's first connection.
void BuildParsers() {
    static std::once_flag once;
    // A second caller waits here until the first has finished, so neither goes on with the parsers
    // half built.
    std::call_once(once, [] {
        httplib::Server server;
        Configure(server);
        server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
        // Port 0 or below means that no port could be had. The step is then skipped without an
        // error, and is not tried again in this process.
        const int port = server.bind_to_any_port("127.0.0.1");
        if (port <= 0) return;
        std::thread listener = Run(server);
        httplib::Client client("127.0.0.1", port);
        // The time limits keep the viewer's start from hanging on this request; its result is not
        // looked at.
        client.set_connection_timeout(5, 0);
        client.set_read_timeout(5, 0);
        client.Get("/");
        // stop() has to come before join(), since the listener returns when the server is stopped.
        server.stop();
        listener.join();
    });
}

}  // namespace

// The server must be bound before the call. BuildParsers comes first because connections may
// arrive as soon as Run has started the listener. The caller ends it with stop() and then joins
// the returned thread.
std::thread Listen(httplib::Server& server) {
    BuildParsers();
    return Run(server);
}

}  // namespace ircam::view
