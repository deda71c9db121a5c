// message_texts.h - the library's message texts in code page 936, written
// out here on their own so that tests compare against the bytes the user
// must see, not against the library's constants.
#ifndef IRCAM_TESTS_SUPPORT_MESSAGE_TEXTS_H
#define IRCAM_TESTS_SUPPORT_MESSAGE_TEXTS_H

#include <string>

namespace ircam::test {

// "提示" (notice): the caption of the library's messages.
inline const std::string kNoticeCaption = "\xcc\xe1\xca\xbe";
// "请盖上摄像头镜头盖后, 按确定" (cover the camera lens, then press OK)
inline const std::string kCoverLensPrompt =
    "\xc7\xeb\xb8\xc7\xc9\xcf\xc9\xe3\xcf\xf1\xcd\xb7\xbe\xb5\xcd\xb7\xb8\xc7\xba\xf3\x2c\x20\xb0\xb4\xc8\xb7\xb6\xa8";
// "校验完成" (calibration finished)
inline const std::string kCalibrationFinished = "\xd0\xa3\xd1\xe9\xcd\xea\xb3\xc9";

}  // namespace ircam::test

#endif
