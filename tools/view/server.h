// server.h - the viewer's HTTP routes over cpp-httplib.
#ifndef IRCAM_TOOLS_VIEW_SERVER_H
#define IRCAM_TOOLS_VIEW_SERVER_H

#include <string_view>
#include <thread>

namespace httplib {
class Server;
}

namespace ircam::view {

class Viewer;

// The page (HTML, script and style in one file), embedded at build time.
std::string_view Page();

// Serves the page at / and the viewer's requests (see viewer.h) on server.
void AddRoutes(httplib::Server& server, Viewer& viewer, std::string_view page);

// Runs server.listen_after_bind() on a thread of its own and returns it
// once the server accepts connections (waiting at most 5 s): a stop() that
// came before would be lost and the thread would never end.
std::thread Listen(httplib::Server& server);

}  // namespace ircam::view

#endif  // IRCAM_TOOLS_VIEW_SERVER_H
