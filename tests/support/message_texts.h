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
// "数据格式不对" (the data format is wrong): a calibration-set file without its end marker
inline const std::string kBadFormat = "\xca\xfd\xbe\xdd\xb8\xf1\xca\xbd\xb2\xbb\xb6\xd4";
// "該兩點數據格式爲老版本" (the data of these two points is in the old format)
inline const std::string kOldFormat =
    "\xd4\x93\x83\xc9\xfc\x63\x94\xb5\x93\xfe\xb8\xf1\xca\xbd\xa0\x91\xc0\xcf\xb0\xe6\xb1\xbe";
// "标定文件夹不存在" (the calibration folder does not exist)
inline const std::string kNoFolder = "\xb1\xea\xb6\xa8\xce\xc4\xbc\xfe\xbc\xd0\xb2\xbb\xb4\xe6\xd4\xda";

}  // namespace ircam::test

#endif
