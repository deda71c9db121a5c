// station_viewer.h - the browser viewer beside the station (--view PORT):
// its server (HTTP on the loopback, HTTPS with users beyond it), the
// viewer over the station's cameras (station_view.h) and what ties them to
// the station: the frame tap, the handle visitor and the outputs' states
// and events.
#ifndef IRCAM_TOOLS_MONITOR_STATION_VIEWER_H
#define IRCAM_TOOLS_MONITOR_STATION_VIEWER_H

#include <memory>
#include <string>

#include "common/ircam_api.h"
#include "config.h"
#include "station.h"

namespace ircam::monitor {

class StationViewer {
public:
    // Binds the server as config.view says, on port (0: any free one), and
    // makes the viewer of config's cameras; output is where the station's
    // outputs go on to. Nothing, with the reason, when the viewer cannot
    // be served so (beyond the loopback without a users file and a
    // certificate, a file that cannot be used, an address not to be had).
    static std::unique_ptr<StationViewer> Create(const tools::IrcamApi& api, const Config& config, int port,
                                                 StationOutput& output, std::string* error);
    ~StationViewer();

    // The station's outputs, passing through the viewer: give it to the Station.
    StationOutput& Output();
    // Ties the viewer to station (before its Start) and serves the page.
    void Serve(Station& station);
    // "https://10.0.0.5:8443/ to 2 users of FILE", for the log.
    std::string Describe() const;
    // A reload: the regions and rules of the file.
    void Apply(const Config& config);
    // Ends the requests and the server; after the station stopped.
    void Stop();

private:
    struct Parts;
    explicit StationViewer(std::unique_ptr<Parts> parts);
    std::unique_ptr<Parts> parts_;
};

}  // namespace ircam::monitor

#endif  // IRCAM_TOOLS_MONITOR_STATION_VIEWER_H
