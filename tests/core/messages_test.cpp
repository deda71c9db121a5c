// The library's English of its message texts (IrcamMessageEnglish): every
// text and caption it shows has one, looked up by the bytes a message
// handler receives; nothing else has one, not even a part of a text.
// That every message shown also has its English is checked after each
// test of the fake platform (support/fake_fixture.cpp).
#include <gtest/gtest.h>

#include <string>

#include "ircam.h"
#include "support/message_texts.h"

namespace {

using namespace ircam;

TEST(MessageEnglish, EachTextAndCaptionOfTheLibraryHasItsEnglish) {
    const struct {
        const std::string& text;
        const char* english;
    } cases[] = {
        {test::kNoticeCaption, "Notice"},
        {test::kCoverLensPrompt, "Cover the lens, then press OK."},
        {test::kCalibrationFinished, "Calibration finished."},
        {test::kBadFormat, "The data format of a calibration-set file is wrong (it lacks its end marker)."},
        {test::kOldFormat, "A calibration-set file is in the old format."},
        {test::kNoFolder, "The calibration folder does not exist."},
    };
    for (const auto& c : cases) {
        const char* english = IrcamMessageEnglish(c.text.c_str());
        ASSERT_NE(english, nullptr) << c.english;
        EXPECT_STREQ(english, c.english);
        // A static string: the same on every call, whatever buffer held the text.
        const std::string copy = c.text;
        EXPECT_EQ(IrcamMessageEnglish(copy.c_str()), english);
    }
}

TEST(MessageEnglish, NoOtherTextHasOne) {
    const std::string prompt = test::kCoverLensPrompt;
    const std::string others[] = {
        "",                                   // the caption of the old-format message
        "Calibration finished.",              // an English text is not one of the library's
        prompt.substr(0, prompt.size() - 2),  // a part of a text
        test::kCalibrationFinished + " ",     // a text with more after it
        "\xcc\xe1",                           // half of the caption
    };
    for (const std::string& text : others) EXPECT_EQ(IrcamMessageEnglish(text.c_str()), nullptr) << text;
    EXPECT_EQ(IrcamMessageEnglish(nullptr), nullptr);
}

}  // namespace
