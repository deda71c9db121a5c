// fake_fixture.h - a test fixture that runs the library over the fake platform.
//
//   class MyTest : public FakePlatformTest {};
//   TEST_F(MyTest, X) { fake.InjectDatagram(...); ... }
//
// SetUp installs a fresh FakePlatform (member `fake`) and removes any host
// message handler; TearDown closes a device session the test left open and
// restores the system platform.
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
