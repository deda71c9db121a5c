// fake_fixture.cpp - installing and removing the fake platform.
#include "support/fake_fixture.h"

#include "ircam.h"

namespace ircam::test {

// Puts the fake in place for each test, then closes a leftover session and checks the recorded
// messages before the fake is removed.
void FakePlatformTest::SetUp() {
    platform::Install(&fake);
    SetMessageHandler(nullptr);
}

void FakePlatformTest::TearDown() {
    IrcamStreamStats stats{};
    GetStreamStatistics(&stats, sizeof stats);
    if (stats.sessionOpen != 0) CloseDevice();
    // Read after the close above, so messages shown while closing are checked too.
    for (const platform::FakePlatform::MessageRecord& m : fake.Messages()) {
        EXPECT_NE(IrcamMessageEnglish(m.text.c_str()), nullptr) << "a message without its English: " << m.text;
        if (!m.caption.empty()) {
            EXPECT_NE(IrcamMessageEnglish(m.caption.c_str()), nullptr)
                << "a caption without its English: " << m.caption;
        }
    }
    SetMessageHandler(nullptr);
    // The platform was given a pointer to this fixture's member.
    platform::Install(nullptr);
}

}  // namespace ircam::test
