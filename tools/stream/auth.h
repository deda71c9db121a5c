// auth.h - who may play ircam-stream's mounts: the users file, the rule that
// a server reachable beyond this machine has one, and the RTSP server's
// digest authentication (and TLS) built from them.
//
// The users file holds one user a line, NAME:PASSWORD: the name up to the
// first colon (printable ASCII without spaces, quotes or backslashes), the
// password the rest of the line as it stands (a trailing carriage return
// dropped). Empty lines and lines that begin with '#' are skipped. Only its
// owner may read or change it (mode 0600 or 0400): it holds the passwords.
// No message ever shows a line's text, since a line may be a password.
#ifndef IRCAM_TOOLS_STREAM_AUTH_H
#define IRCAM_TOOLS_STREAM_AUTH_H

#include <gst/rtsp-server/rtsp-server.h>

#include <string>
#include <vector>

namespace ircam::stream {

struct User {
    std::string name;
    std::string password;
};

// The realm the server's digest challenges name (part of every password's
// digest, so a client's stored credentials stay valid across versions).
constexpr const char* kRealm = "ircam-stream";

// Parses the text of a users file into *users (at least one). On a fault
// gives false, *users empty and *error, "line N: <what is wrong>", naming
// no password.
bool ParseUsers(const std::string& text, std::vector<User>* users, std::string* error);

// Reads and parses the users file at path. Refuses, with *error naming the
// file, what is not a regular file, a file its group or others may read or
// change, one larger than 1 MiB, and a text ParseUsers refuses.
bool ReadUsersFile(const std::string& path, std::vector<User>* users, std::string* error);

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
