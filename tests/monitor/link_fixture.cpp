// link_fixture.cpp - a station's broker link as a process of its own, for
// the tests that kill it: link_fixture PORT STATE_FOLDER STATION COUNT MODE
// publishes COUNT events (value i, frame i) and then, in mode "hold",
// writes "published COUNT" (and "connected" once it is) to standard output
// and waits to be killed; in mode "deliver", waits until every event is
// acknowledged, stops the link and exits 0 (1 when that takes over 60 s).
// The link's log goes to standard error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "monitor/mqtt_link.h"

using namespace ircam::monitor;

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: link_fixture PORT STATE_FOLDER STATION COUNT hold|deliver\n");
        return 2;
    }
    MqttSettings s;
    s.port = std::atoi(argv[1]);
    s.state_folder = argv[2];
    s.station = argv[3];
    s.statistics_interval_seconds = 0;
    s.reconnect_max_seconds = 2;
    s.keepalive_seconds = 5;
    const int count = std::atoi(argv[4]);
    const std::string mode = argv[5];
    MqttLink link(s, [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    std::string error;
    if (!link.Start(&error)) {
        std::fprintf(stderr, "link_fixture: %s\n", error.c_str());
        return 1;
    }
    for (int i = 1; i <= count; ++i) {
        EventRecord e;
        e.camera = "cam";
        e.rule = "hot";
        e.state = "alarm";
        e.previous = "normal";
        e.value = i;
        e.frame = static_cast<uint64_t>(i);
        e.time = Clock::now();
        link.PublishEvent(e);
    }
    std::cout << "published " << count << std::endl;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(mode == "hold" ? 600 : 60);
    bool told = false;
    while (std::chrono::steady_clock::now() < deadline) {
        const LinkCounters c = link.Counters();
        if (mode == "hold" && c.connected && !told) {
            std::cout << "connected" << std::endl;
            told = true;
        }
        if (mode == "deliver" && c.events_pending == 0 && c.connections > 0) {
            link.Stop();
            std::cout << "delivered" << std::endl;
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 1;
}
