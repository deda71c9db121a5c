// fake_fixture.h - a test fixture that runs the library over the fake platform.
//
//   class MyTest : public FakePlatformTest {};
//   TEST_F(MyTest, X) { fake.InjectDatagram(...); ... }
//
// SetUp installs a fresh FakePlatform (member `fake`) and removes any host
// message handler; TearDown closes a device session the test left open,
// checks that every message the library showed in the platform's box has
// its English (IrcamMessageEnglish: without it a host shows it in Chinese
// only) and restores the system platform.
#ifndef IRCAM_TESTS_SUPPORT_FAKE_FIXTURE_H
#define IRCAM_TESTS_SUPPORT_FAKE_FIXTURE_H

#include <gtest/gtest.h>

#include "platform/fake/fake_platform.h"

namespace ircam::test {

class FakePlatformTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    platform::FakePlatform fake;
};

}  // namespace ircam::test

#endif
