// auth.h - who may play ircam-stream's mounts: the users file, the rule that
// a server reachable beyond this machine has one, and the RTSP server's
// digest authentication (and TLS) built from them.
//
// The users file is read as tools/common/users_file.h reads it.
#ifndef IRCAM_TOOLS_STREAM_AUTH_H
#define IRCAM_TOOLS_STREAM_AUTH_H

#include <gst/rtsp-server/rtsp-server.h>

#include <string>
#include <vector>

#include "common/users_file.h"

namespace ircam::stream {

using tools::User;
using tools::ParseUsers;
using tools::ReadUsersFile;

// The realm the server's digest challenges name (part of every password's
// digest, so a client's stored credentials stay valid across versions).
constexpr const char* kRealm = "ircam-stream";

// True only for a literal loopback address (127.0.0.0/8, ::1): an address
// the server may listen on without authentication. A host name is not
// resolved here, so it counts as reachable from the network.
bool IsLoopbackAddress(const std::string& address);

// Sets digest authentication for users (when there are any) and TLS from a
// PEM certificate and its key (when certificate is not empty; key empty:
// the key is in the certificate's file) on server. Gives false and *error
// when the certificate or the key cannot be loaded.
bool ConfigureAuth(GstRTSPServer* server, const std::vector<User>& users, const std::string& certificate,
                   const std::string& key, std::string* error);

// Lets every user of ConfigureAuth play the factory's media (without
// authentication the server does not look at that); with tls, over the TLS
// connection only (RTP interleaved on TCP): RTP over UDP would carry the
// pictures beside the TLS connection, in the clear.
void ProtectMount(GstRTSPMediaFactory* factory, bool tls);

}  // namespace ircam::stream

#endif  // IRCAM_TOOLS_STREAM_AUTH_H
