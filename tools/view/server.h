// server.h - the viewer's HTTP routes over cpp-httplib.
#ifndef IRCAM_TOOLS_VIEW_SERVER_H
#define IRCAM_TOOLS_VIEW_SERVER_H

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/users_file.h"

namespace httplib {
class Server;
}

namespace ircam::view {

class Playback;
class Viewer;

// The page (HTML, script and style in one file), embedded at build time.
std::string_view Page();

// The largest request body taken (a camera's regions and rules).
constexpr size_t kMaxBody = 256 * 1024;

// Connections served at once; one more waits until one of them ends.
constexpr size_t kMaxConnections = 256;

// Prepares a server before it binds: every connection on a thread of its
// own (at most kMaxConnections), so that requests waiting for a frame hold
// up no other request; an address that another program holds is refused
// rather than shared; small request bodies only.
void Configure(httplib::Server& server);

// Who may ask a server that answers beyond the loopback. The default: the
// loopback only, plain HTTP, no users.
struct Access {
    // Beyond the loopback: the Host of every request must be the address
    // the connection came to (ADDRESS:PORT), the Origin of a change that
    // address with the server's scheme.
    bool beyondLoopback = false;
    bool tls = false;                 // the server speaks HTTPS (MakeTlsServer)
    std::vector<tools::User> users;   // not empty: every request needs one (HTTP Basic), compared in constant time
    std::string realm = "ircam";
};

// A server that speaks TLS (1.2 or later) with the PEM certificate (the
// server's first, then its chain) and key (empty: in the certificate's
// file). Whichever file holds the key must be its owner's alone. Nothing,
// with the reason, when a file cannot be read or used.
std::unique_ptr<httplib::Server> MakeTlsServer(const std::string& certificate, const std::string& key,
                                               std::string* error);

// Serves the page at / and the viewer's requests (see viewer.h) on server.
// Requests whose Host is not the address the server listens on
// (127.0.0.1:PORT or localhost:PORT) are refused, and so are requests that
// change something (POST) whose Origin is another site's: a page of another
// site open in the user's browser cannot drive the camera. Every answer
// carries the viewer's run (X-Viewer-Run) and every error a reason.
void AddRoutes(httplib::Server& server, Viewer& viewer, std::string_view page, const Access& access = {});

// Serves the page at / and the playback's requests (see playback.h), with
// the same checks of who may ask.
void AddPlaybackRoutes(httplib::Server& server, Playback& playback, std::string_view page);

// Runs server.listen_after_bind() on a thread of its own and returns it
// once the server accepts connections (waiting at most 5 s): a stop() that
// came before would be lost and the thread would never end.
std::thread Listen(httplib::Server& server);

}  // namespace ircam::view

#endif  // IRCAM_TOOLS_VIEW_SERVER_H
