// selection.cpp - PLACEHOLDER until the selection is written.
#include "ircam.h"

extern "C" IRCAM_API void IRCAM_CALL ChangeTheDatFile(float) {}
