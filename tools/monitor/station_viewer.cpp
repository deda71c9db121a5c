// station_viewer.cpp - the viewer's server beside the station.
#include "station_viewer.h"

#include <httplib.h>

#include <thread>

#include "server.h"
#include "station_view.h"
#include "viewer.h"

namespace ircam::monitor {

namespace {

// The station's output, and the viewer's look at the cameras' states and
// events beside it.
class ViewTee : public StationOutput {
public:
    // Holds references only: both the next output and the view must outlive it.
    ViewTee(StationOutput& next, StationView& view) : next_(next), view_(view) {}
    void CameraStatus(const std::string& camera, const CameraStatusReport& s) override {
        view_.OnStatus(camera, s);
        next_.CameraStatus(camera, s);
    }
    void Region(const std::string& camera, const std::string& region, const RegionReport& r) override {
        next_.Region(camera, region, r);
    }
    void AlarmState(const std::string& camera, const std::string& rule, const AlarmReport& a) override {
        next_.AlarmState(camera, rule, a);
    }
    void Event(const EventReport& e) override {
        // The viewer's alarm callback runs inside this call, on the station's worker, so a slow
        // callback delays the next output and everything queued behind it.
        view_.OnEvent(e);
        next_.Event(e);
    }
    void DiskFull(bool full) override { next_.DiskFull(full); }

private:
    StationOutput& next_;
    StationView& view_;
};

}  // namespace

// Destroyed from the bottom up, so the viewer and the tee go before the view they refer to. The
// listener must have been joined by then, because destroying a joinable std::thread ends the
// program; Stop sees to that.
struct StationViewer::Parts {
    ViewConfig settings;
    view::Access access;
    int port = 0;
    std::unique_ptr<httplib::Server> server;
    std::unique_ptr<StationView> view;
    std::unique_ptr<ViewTee> tee;
    std::unique_ptr<view::Viewer> viewer;
    std::thread listener;
};

// Does all that can fail before the station runs: settings, users, certificate and port. Each
// failure returns null with *error set. The port is bound here, but requests are served only after
// Serve.
std::unique_ptr<StationViewer> StationViewer::Create(const tools::IrcamApi& api, const Config& config, int port,
                                                     StationOutput& output, std::string* error) {
    const ViewConfig& v = config.view;
    if (const std::string problem = ViewProblem(v); !problem.empty()) {
        *error = problem;
        return nullptr;
    }
    auto parts = std::make_unique<Parts>();
    parts->settings = v;
    parts->access.beyondLoopback = !ViewOnLoopback(v);
    parts->access.realm = "ircam-monitor";
    // An address beyond loopback needs both a users file and TLS; on loopback the server is plain
    // HTTP and no users are read.
    if (parts->access.beyondLoopback) {
        if (!tools::ReadUsersFile(v.usersFile, &parts->access.users, error)) return nullptr;
        parts->server = view::MakeTlsServer(v.certificate, v.keyFile, error);
        if (!parts->server) return nullptr;
        parts->access.tls = true;
    } else {
        parts->server = std::make_unique<httplib::Server>();
    }
    view::Configure(*parts->server);
    // Port 0 lets the system choose, and the number it chose is kept for Describe. A given port is
    // kept as it is, or becomes -1 when it cannot be bound, which the check below turns into the
    // error.
    parts->port = port == 0 ? parts->server->bind_to_any_port(v.address)
                            : (parts->server->bind_to_port(v.address, port) ? port : -1);
    if (parts->port <= 0) {
        *error = "cannot listen on " + v.address + ":" + std::to_string(port) +
                 " (taken by another program, or not an address of this machine)";
        return nullptr;
    }
    parts->view = std::make_unique<StationView>(api, config);
    parts->tee = std::make_unique<ViewTee>(output, *parts->view);
    parts->viewer = std::make_unique<view::Viewer>(*parts->view, view::ViewerOptions{});
    return std::unique_ptr<StationViewer>(new StationViewer(std::move(parts)));
}

StationViewer::StationViewer(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

StationViewer::~StationViewer() { Stop(); }

// The output to give the Station in place of the one passed to Create; valid as long as this
// object.
StationOutput& StationViewer::Output() { return *parts_->tee; }

// Must come before Station::Start, since the delivery threads read the tap without a lock. Both
// lambdas keep a bare pointer to the view, so the station has to be stopped before this object is
// destroyed.
void StationViewer::Serve(Station& station) {
    StationView* v = parts_->view.get();
    station.SetFrameTap([v](const std::string& camera, const IrcamFrame& frame) { v->OnFrame(camera, frame); });
    station.SetHandleVisitor([v](const std::string& camera, IrcamCamera* handle) { v->OnHandle(camera, handle); });
    std::string error;
    parts_->viewer->Open(&error);  // a source's cameras are always had
    // The routes are in place before the listener starts, so no request meets a server without
    // them.
    view::AddRoutes(*parts_->server, *parts_->viewer, view::Page(), parts_->access);
    parts_->listener = view::Listen(*parts_->server);
}

std::string StationViewer::Describe() const {
    const Parts& p = *parts_;
    return std::string(p.access.tls ? "https://" : "http://") + p.settings.address + ":" + std::to_string(p.port) +
           "/" +
           (p.access.users.empty() ? ""
                                   : " to " + std::to_string(p.access.users.size()) + " users of " + p.settings.usersFile);
}

// Reaches only the view's cameras; the address, port, certificate and users stay as Create read
// them.
void StationViewer::Apply(const Config& config) { parts_->view->Apply(config); }

// May be called again, as the destructor does: the missing viewer ends the second call. The viewer
// is freed only after the listener is joined, because the routes use it. The view and the tee
// stay, so a station still running can go on calling them.
void StationViewer::Stop() {
    Parts& p = *parts_;
    if (!p.viewer) return;
    p.viewer->Stop();
    if (p.listener.joinable()) {
        p.server->stop();
        p.listener.join();
    }
    p.viewer.reset();
}

}  // namespace ircam::monitor
