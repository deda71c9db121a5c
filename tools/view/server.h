// server.h - the viewer's HTTP routes over cpp-httplib.
#ifndef IRCAM_TOOLS_VIEW_SERVER_H
#define IRCAM_TOOLS_VIEW_SERVER_H

#include <string_view>

namespace httplib {
class Server;
}

namespace ircam::view {

class Viewer;

// The page (HTML, script and style in one file), embedded at build time.
std::string_view Page();

// Serves the page at / and the viewer's requests (see viewer.h) on server.
void AddRoutes(httplib::Server& server, Viewer& viewer, std::string_view page);

}  // namespace ircam::view

#endif  // IRCAM_TOOLS_VIEW_SERVER_H
