// camera_params.cpp - publishing and reading a camera's parameter block.
#include "measurement/camera_params.h"

#include <cstring>

namespace ircam {

namespace {
// Bounds the optimistic reads before a reader takes writeLock_, so a stalled writer cannot keep it
// retrying for ever.
constexpr int kReadAttempts = 64;
}  // namespace

void ParameterBlock::Publish(const CameraParams& params) {
    // Zeroed first: the block may end inside the last word, whose remaining bytes would otherwise
    // be stored uninitialised.
    uint64_t words[kWords] = {};
    std::memcpy(words, &params, sizeof params);
    // Both copies change under one lock, so a reader that falls back to it finds live_ and the
    // version of words_ in step.
    platform::LockGuard lock(writeLock_);
    std::memcpy(&live_, &params, sizeof live_);
    words_.Store(words);
}

CalibrationModel ParameterBlock::ModelContended() const {
    CalibrationModel model;
    // Starts at 1 because Model has already made one attempt.
    for (int attempt = 1; attempt < kReadAttempts; ++attempt) {
        if (TryReadModel(&model)) return model;
    }
    platform::LockGuard lock(writeLock_);
    std::memcpy(model.coefficients, live_.Coefficients, sizeof model.coefficients);
    std::memcpy(&model.referenceTemperature, &live_.ReferenceTemperature, sizeof(double));
    std::memcpy(&model.temperatureOffset, &live_.TemperatureOffset, sizeof(double));
    model.version = words_.Version();  // even and still under the lock
    return model;
}

CameraParams ParameterBlock::Snapshot() const {
    CameraParams copy;
    uint64_t words[kWords];
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        if (words_.TryReadAll(words)) {
            std::memcpy(&copy, words, sizeof copy);
            return copy;
        }
    }
    platform::LockGuard lock(writeLock_);
    std::memcpy(&copy, &live_, sizeof copy);
    return copy;
}

}  // namespace ircam
