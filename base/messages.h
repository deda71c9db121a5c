// messages.h - the library's message texts and their meaning in English.
//
// The texts are what the user must see: code-page-936 bytes, written as
// escaped bytes with the readable text in a comment. The table beside them
// is the one place their English lives; every host reads it through
// IrcamMessageEnglish. A text shown without an entry here reaches the hosts
// in Chinese only. The route a message takes to the user is
// platform/message_route.h.
#ifndef IRCAM_BASE_MESSAGES_H
#define IRCAM_BASE_MESSAGES_H

#include <cstring>

#include "base/private.h"

namespace ircam {

// "提示" (notice): the caption of most messages.
inline constexpr char kCaptionNotice[] = "\xcc\xe1\xca\xbe";
// "请盖上摄像头镜头盖后, 按确定" (cover the camera lens, then press OK): a
// lens-cap calibration's prompt.
inline constexpr char kPromptCoverLens[] =
    "\xc7\xeb\xb8\xc7\xc9\xcf\xc9\xe3\xcf\xf1\xcd\xb7\xbe\xb5\xcd\xb7\xb8\xc7\xba\xf3\x2c\x20\xb0\xb4\xc8\xb7\xb6\xa8";
// "校验完成" (calibration finished): the end of a lens-cap calibration.
inline constexpr char kCalibrationFinished[] = "\xd0\xa3\xd1\xe9\xcd\xea\xb3\xc9";
// "数据格式不对" (the data format is wrong): a calibration-set file without
// its end marker.
inline constexpr char kTextBadFormat[] = "\xca\xfd\xbe\xdd\xb8\xf1\xca\xbd\xb2\xbb\xb6\xd4";
// "該兩點數據格式爲老版本" (the data of these two points is in the old
// format): a calibration-set file without the newer format marker.
inline constexpr char kTextOldFormat[] =
    "\xd4\x93\x83\xc9\xfc\x63\x94\xb5\x93\xfe\xb8\xf1\xca\xbd\xa0\x91\xc0\xcf\xb0\xe6\xb1\xbe";
// "标定文件夹不存在" (the calibration folder does not exist): a camera opened
// with a folder that cannot be listed.
inline constexpr char kTextNoFolder[] = "\xb1\xea\xb6\xa8\xce\xc4\xbc\xfe\xbc\xd0\xb2\xbb\xb4\xe6\xd4\xda";

struct MessageText {
    const char* text;     // code page 936, as a message handler receives it
    const char* english;  // one sentence, or a word for a caption
};

// Every text and caption the library shows, with its English.
inline constexpr MessageText kMessageTexts[] = {
    {kCaptionNotice, "Notice"},
    {kPromptCoverLens, "Cover the lens, then press OK."},
    {kCalibrationFinished, "Calibration finished."},
    {kTextBadFormat, "The data format of a calibration-set file is wrong (it lacks its end marker)."},
    {kTextOldFormat, "A calibration-set file is in the old format."},
    {kTextNoFolder, "The calibration folder does not exist."},
};

// The English of one of the texts above; null for null and any other text.
inline const char* MessageEnglish(const char* text) {
    if (text == nullptr) return nullptr;
    for (const MessageText& m : kMessageTexts)
        if (std::strcmp(m.text, text) == 0) return m.english;
    return nullptr;
}

}  // namespace ircam

#endif
