// auth.cpp - the users file, the loopback rule and the server's digest
// authentication and TLS.
#include "auth.h"

#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>

namespace ircam::stream {
namespace {

// The role every user of the users file has; each mount lets it play.
constexpr const char* kRole = "viewer";
constexpr size_t kMaxFileBytes = 1 << 20;

// Overwrites a file's text of secrets before it is freed, so that a later
// allocation cannot hand it on; best effort (the server keeps its own copy
// of each password for as long as it runs).
void Wipe(std::string* secret) {
    volatile char* p = secret->data();
    for (size_t i = 0; i < secret->size(); ++i) p[i] = 0;
    secret->clear();
}

bool NameCharacter(unsigned char c) {
    return c > 0x20 && c < 0x7f && c != '"' && c != '\\';
}

// Reads a file that may hold secrets: opened once, and the file opened is
// the one checked (a regular file that only its owner may read or change),
// so nothing can be swapped in between. what names it in the errors.
bool ReadPrivateFile(const std::string& path, const char* what, std::string* text, std::string* error) {
    const std::string named = std::string(what) + " " + path;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *error = "cannot open " + named + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (!ok) {
        *error = "cannot read " + named + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *error = named + " is not a regular file";
        ok = false;
    } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *error = named + " may be read or changed by other users (mode " + mode +
                 "); make it its owner's alone (chmod 600 " + path + ")";
        ok = false;
    } else if (static_cast<unsigned long long>(st.st_size) > kMaxFileBytes) {
        *error = named + " is larger than 1 MiB";
        ok = false;
    }
    text->clear();
    char buffer[4096];
    while (ok) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = "cannot read " + named + ": " + std::strerror(errno);
            ok = false;
        } else if (n == 0) {
            break;
        } else if (text->size() + static_cast<size_t>(n) > kMaxFileBytes) {
            *error = named + " is larger than 1 MiB";  // grew since fstat
            ok = false;
        } else {
            text->append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    if (!ok) text->clear();
    return ok;
}

}  // namespace

bool ParseUsers(const std::string& text, std::vector<User>* parsed, std::string* error) {
    parsed->clear();
    std::vector<User> found;
    std::map<std::string, int> firstLine;
    size_t start = 0;
    for (int number = 1; start < text.size(); ++number) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const std::string at = "line " + std::to_string(number) + ": ";
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            *error = at + "not NAME:PASSWORD (no colon)";
            return false;
        }
        User user{line.substr(0, colon), line.substr(colon + 1)};
        if (user.name.empty()) {
            *error = at + "the user name before the colon is empty";
            return false;
        }
        for (unsigned char c : user.name) {
            if (!NameCharacter(c)) {
                *error = at + "the user name holds a space, a quote, a backslash or a character outside ASCII";
                return false;
            }
        }
        if (user.password.empty()) {
            *error = at + "the password of user " + user.name + " is empty";
            return false;
        }
        for (unsigned char c : user.password) {
            if (c < 0x20 || c == 0x7f) {
                *error = at + "the password of user " + user.name + " holds a control character";
                return false;
            }
        }
        const auto [it, fresh] = firstLine.emplace(user.name, number);
        if (!fresh) {
            *error = at + "user " + user.name + " again (first on line " + std::to_string(it->second) + ")";
            return false;
        }
        found.push_back(std::move(user));
    }
    if (found.empty()) {
        *error = "no user (one NAME:PASSWORD a line)";
        return false;
    }
    parsed->swap(found);
    return true;
}

bool ReadUsersFile(const std::string& path, std::vector<User>* users, std::string* error) {
    users->clear();
    std::string text;
    if (!ReadPrivateFile(path, "users file", &text, error)) return false;
    std::string why;
    const bool ok = ParseUsers(text, users, &why);
    if (!ok) *error = "users file " + path + ", " + why;
    Wipe(&text);  // the passwords live on in the server's table only
    return ok;
}

bool IsLoopbackAddress(const std::string& address) {
    GInetAddress* inet = g_inet_address_new_from_string(address.c_str());
    if (!inet) return false;
    const bool loopback = g_inet_address_get_is_loopback(inet);
    g_object_unref(inet);
    return loopback;
}

namespace {

// The server's certificate from PEM files: certificate with its key, or the
// key in a file of its own. Whichever file holds the key is held to the
// users file's rule. Gives nullptr and *error on a fault.
GTlsCertificate* LoadCertificate(const std::string& certificate, const std::string& key, std::string* error) {
    std::string pem;
    if (key.empty()) {
        if (!ReadPrivateFile(certificate, "TLS certificate and key", &pem, error)) return nullptr;
    } else {
        gchar* contents = nullptr;
        gsize length = 0;
        GError* gerror = nullptr;
        if (!g_file_get_contents(certificate.c_str(), &contents, &length, &gerror)) {
            *error = std::string("cannot read the TLS certificate: ") + gerror->message;
            g_error_free(gerror);
            return nullptr;
        }
        pem.assign(contents, length);
        g_free(contents);
        std::string keyPem;
        if (!ReadPrivateFile(key, "TLS key", &keyPem, error)) return nullptr;
        pem += "\n" + keyPem;
        Wipe(&keyPem);
    }
    GError* gerror = nullptr;
    GTlsCertificate* tls = g_tls_certificate_new_from_pem(pem.c_str(), static_cast<gssize>(pem.size()), &gerror);
    Wipe(&pem);
    if (!tls) {
        *error = "the TLS certificate " + certificate + " or its key cannot be used: " + gerror->message;
        g_error_free(gerror);
    }
    return tls;
}

}  // namespace

bool ConfigureAuth(GstRTSPServer* server, const std::vector<User>& users, const std::string& certificate,
                   const std::string& key, std::string* error) {
    if (users.empty() && certificate.empty()) return true;
    GstRTSPAuth* auth = gst_rtsp_auth_new();
    if (!certificate.empty()) {
        GTlsCertificate* tls = LoadCertificate(certificate, key, error);
        if (!tls) {
            g_object_unref(auth);
            return false;
        }
        gst_rtsp_auth_set_tls_certificate(auth, tls);
        g_object_unref(tls);
    }
    if (!users.empty()) {
        gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_DIGEST);
        gst_rtsp_auth_set_realm(auth, kRealm);
        GstRTSPToken* token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, kRole, nullptr);
        for (const User& user : users) gst_rtsp_auth_add_digest(auth, user.name.c_str(), user.password.c_str(), token);
        gst_rtsp_token_unref(token);
    } else {
        // TLS alone (--no-auth): anyone who completes the handshake plays.
        GstRTSPToken* token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, kRole, nullptr);
        gst_rtsp_auth_set_default_token(auth, token);
        gst_rtsp_token_unref(token);
    }
    gst_rtsp_server_set_auth(server, auth);
    g_object_unref(auth);
    return true;
}

void ProtectMount(GstRTSPMediaFactory* factory, bool tls) {
    GstRTSPPermissions* permissions = gst_rtsp_permissions_new();
    gst_rtsp_permissions_add_role(permissions, kRole, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                                  GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
    gst_rtsp_media_factory_set_permissions(factory, permissions);
    gst_rtsp_permissions_unref(permissions);
    if (tls) gst_rtsp_media_factory_set_protocols(factory, GST_RTSP_LOWER_TRANS_TCP);
}

}  // namespace ircam::stream
