// auth.cpp - the loopback rule and the server's digest
// authentication and TLS.
#include "auth.h"

#include <gio/gio.h>

namespace ircam::stream {

using tools::ReadPrivateFile;
using tools::Wipe;

namespace {

// The role every user of the users file has; each mount lets it play.
constexpr const char* kRole = "viewer";

}  // namespace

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
