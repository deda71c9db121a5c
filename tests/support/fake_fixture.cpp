// fake_fixture.cpp - installing and removing the fake platform.
#include "support/fake_fixture.h"

#include "ircam.h"

namespace ircam::test {

void FakePlatformTest::SetUp() {
    platform::Install(&fake);
    SetMessageHandler(nullptr);
}

void FakePlatformTest::TearDown() {
    IrcamStreamStats stats{};
    GetStreamStatistics(&stats, sizeof stats);
    if (stats.sessionOpen != 0) CloseDevice();
    SetMessageHandler(nullptr);
    platform::Install(nullptr);
}

}  // namespace ircam::test
