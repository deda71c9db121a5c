// camera_params.cpp - the camera parameter block and its exclusion.
#include "measurement/camera_params.h"

#include <cstring>
#include <mutex>

namespace ircam {

namespace {
CameraParams g_params;   // zero-initialised static storage
std::mutex g_paramsLock;  // held only for a copy of 116 bytes
}  // namespace

CameraParams* LiveCameraParams() { return &g_params; }

void PublishCameraParams(const CameraParams& params) {
    std::lock_guard<std::mutex> lock(g_paramsLock);
    std::memcpy(&g_params, &params, sizeof g_params);
}

CameraParams SnapshotCameraParams() {
    CameraParams copy;
    std::lock_guard<std::mutex> lock(g_paramsLock);
    std::memcpy(&copy, &g_params, sizeof copy);
    return copy;
}

}  // namespace ircam
