// file_link.cpp - PLACEHOLDER until the file list is written.
#include "calibration/file_link.h"

namespace ircam {
CFileLink::~CFileLink() { Clear(); }
int32_t CFileLink::Add(const char*) { return -1; }
void CFileLink::Clear() {}
bool CFileLink::Contains(const char*) const { return false; }
}  // namespace ircam
