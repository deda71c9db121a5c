// server.cpp - HTTP requests to Viewer calls: parameters parsed and checked
// here, answers built by the Viewer.
#include "server.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "viewer.h"

namespace ircam::view {

namespace {

void Send(httplib::Response& res, const Reply& reply) {
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name.c_str(), value);
    if (!reply.body.empty() || reply.status != 204) res.set_content(reply.body, reply.type.c_str());
}

void BadRequest(httplib::Response& res, const std::string& reason) {
    Reply r;
    r.status = 400;
    r.body = "{\"error\":\"" + JsonEscape(reason) + "\"}";
    Send(res, r);
}

// A whole decimal number parameter (digits only), or nothing.
std::optional<uint64_t> Unsigned(const httplib::Request& req, const char* name) {
    if (!req.has_param(name)) return std::nullopt;
    const std::string v = req.get_param_value(name);
    if (v.empty() || v.size() > 19 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::strtoull(v.c_str(), nullptr, 10);
}

std::optional<double> Real(const httplib::Request& req, const char* name) {
    if (!req.has_param(name)) return std::nullopt;
    const std::string v = req.get_param_value(name);
    char* end = nullptr;
    const double d = std::strtod(v.c_str(), &end);
    if (v.empty() || end != v.c_str() + v.size()) return std::nullopt;
    return d;
}

}  // namespace

void AddRoutes(httplib::Server& server, Viewer& viewer, std::string_view page) {
    const std::string html(page);
    server.Get("/", [html](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(html, "text/html; charset=utf-8");
    });
    server.Get("/frame", [&viewer](const httplib::Request& req, httplib::Response& res) {
        const uint64_t after = Unsigned(req, "after").value_or(0);
        // The page asks again at once after a 204, so a short wait costs nothing.
        const uint64_t wait = std::min<uint64_t>(Unsigned(req, "wait").value_or(1000), 5000);
        Send(res, viewer.Frame(after, std::chrono::milliseconds(wait)));
    });
    server.Get("/temperature", [&viewer](const httplib::Request& req, httplib::Response& res) {
        const auto frame = Unsigned(req, "frame"), x = Unsigned(req, "x"), y = Unsigned(req, "y");
        if (!frame || !x || !y) return BadRequest(res, "give frame, x and y as whole numbers");
        Send(res, viewer.Temperature(*frame, static_cast<int>(std::min<uint64_t>(*x, 1u << 20)),
                                     static_cast<int>(std::min<uint64_t>(*y, 1u << 20))));
    });
    server.Get("/status", [&viewer](const httplib::Request&, httplib::Response& res) { Send(res, viewer.Status()); });
    server.Get("/palettes", [&viewer](const httplib::Request&, httplib::Response& res) { Send(res, viewer.Palettes()); });
    server.Get(R"(/palette/([a-z]+))", [&viewer](const httplib::Request& req, httplib::Response& res) {
        Send(res, viewer.PaletteTable(req.matches[1]));
    });
    server.Post("/lens-cap", [&viewer](const httplib::Request&, httplib::Response& res) {
        Send(res, viewer.StartLensCap());
    });
    server.Post("/message/answer", [&viewer](const httplib::Request& req, httplib::Response& res) {
        const auto id = Unsigned(req, "id");
        if (!id) return BadRequest(res, "give the message's id");
        Send(res, viewer.AnswerMessage(*id));
    });
    server.Post("/focus", [&viewer](const httplib::Request& req, httplib::Response& res) {
        Send(res, viewer.Focus(req.has_param("type") ? req.get_param_value("type") : ""));
    });
    server.Post("/ambient", [&viewer](const httplib::Request& req, httplib::Response& res) {
        const auto celsius = Real(req, "celsius");
        if (!celsius) return BadRequest(res, "give the ambient temperature as celsius=T");
        Send(res, viewer.Ambient(*celsius));
    });
}

std::thread Listen(httplib::Server& server) {
    std::thread listener([&server] { server.listen_after_bind(); });
    for (int i = 0; i < 500 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return listener;
}

}  // namespace ircam::view
