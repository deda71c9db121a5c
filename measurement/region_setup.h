// region_setup.h - a camera's regions on their way to the delivery thread,
// and the tables its measurements convert with.
//
// A host thread sets the regions: they are checked and turned into spans
// there, once, and everything the delivery will work in is allocated with
// them (a RegionSetup). The setup is published under a short lock with a
// new generation number; the delivery thread compares that number with the
// one it saw at each frame (one atomic load: with no regions set that is
// all it does) and takes the new setup only when it changed, copying a
// shared pointer under the same lock. The receiver never meets the lock.
// Each publication carries the number of the camera's measurement set (its
// regions and rules together); the delivery takes the setup together with
// the rules of the same set.
//
// The setup's tables are rebuilt in place by the delivery thread whenever
// the conditions of a conversion change (block, room temperature, room
// reference, the camera's object parameters); nothing is allocated per
// frame. A setup's work part belongs to one stream's delivery thread: a
// stream that opens takes a fresh copy (Renew), so that a delivery thread
// still finishing a closed stream never shares its tables with the next.
#ifndef IRCAM_MEASUREMENT_REGION_SETUP_H
#define IRCAM_MEASUREMENT_REGION_SETUP_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/private.h"
#include "ircam.h"
#include "measurement/calvoro.h"
#include "measurement/object_temperature.h"
#include "measurement/region_statistics.h"
#include "measurement/temperature.h"
#include "platform/lock.h"

namespace ircam {

// The regions as set, and the delivery's work storage for them.
struct RegionSetup {
    // count checked regions (1..64) in a frame of width x height. May throw std::bad_alloc.
    RegionSetup(const IrcamRegion* regions, int32_t count, int32_t width, int32_t height);
    // The same regions with work storage of its own. May throw std::bad_alloc.
    RegionSetup(const RegionSetup& other);
    RegionSetup& operator=(const RegionSetup&) = delete;

    RegionLayout layout;
    RegionConversions conversions;

    // The work part: one delivery thread's alone.
    std::vector<ObjectTemperatureTable> tables;  // per conversion group, storage reserved
    std::vector<const float*> levels;            // tables[g].levels()
    std::vector<IrcamRegionStatistics> statistics;

private:
    void ReserveWork();
};

// The room reference setting: 0..65535, or this for the value derived per frame.
constexpr int32_t kRoomGrayDerived = -1;

// A camera's regions as set, for its delivery. Any thread.
class RegionSetups {
public:
    RegionSetups() = default;
    RegionSetups(const RegionSetups&) = delete;
    RegionSetups& operator=(const RegionSetups&) = delete;

    // Replaces the regions (null: none) as those of measurement set
    // setNumber. Allocation-free.
    void Publish(std::shared_ptr<RegionSetup> setup, uint32_t setNumber);
    // The same regions as those of measurement set setNumber (the rules
    // changed). Allocation-free.
    void Renumber(uint32_t setNumber);
    // Publishes a copy of the regions set with fresh work storage, for a
    // stream that opens. May throw std::bad_alloc (nothing changes then).
    void Renew();
    // The setup, its generation and its measurement set, read together.
    std::shared_ptr<RegionSetup> Current(uint32_t* generation, uint32_t* setNumber) const;
    // The measurement set published last.
    uint32_t SetNumber() const { return setNumber_.load(std::memory_order_acquire); }
    uint32_t Generation() const { return generation_.load(std::memory_order_acquire); }
    int32_t Count() const { return count_.load(std::memory_order_acquire); }

    void SetRoomGray(int32_t roomGray) { roomGray_.store(roomGray, std::memory_order_relaxed); }
    int32_t RoomGray() const { return roomGray_.load(std::memory_order_relaxed); }

private:
    mutable platform::Lock lock_;  // held to copy or replace setup_ only
    std::shared_ptr<RegionSetup> setup_;
    std::atomic<uint32_t> generation_{0};
    std::atomic<uint32_t> setNumber_{0};
    std::atomic<int32_t> count_{0};
    std::atomic<int32_t> roomGray_{kRoomGrayDerived};
};

// What a conversion depends on, read once for a frame or a call.
struct ConversionConditions {
    CalibrationModel model;
    float roomTemperature;
    uint16_t roomGray;
    ObjectParameters cameraParameters;
};

// The delivery thread's side: the setup it measures with.
class RegionMeter {
public:
    explicit RegionMeter(const RegionSetups& setups) : setups_(setups) {}

    // Whether regions were published since the setup was taken last.
    bool Changed() const { return setups_.Generation() != seen_; }
    // Takes the setup published last and returns the one given up (for
    // the caller to free outside its locks). Allocation-free; the caller
    // pairs it with the rules of the same measurement set.
    std::shared_ptr<RegionSetup> Take();
    uint32_t SetNumber() const { return setNumber_; }
    // The statistics of the turned frame (the setup's frame size) with the
    // setup taken last and the camera's conversions as they stand: the
    // number of regions (0: none set, nothing done), the statistics in
    // Statistics() and the room reference used in *roomGray.
    // Allocation-free; rebuilds a table (some milliseconds) when its
    // conditions changed.
    int32_t Measure(const uint16_t* frame, const CCalvoro& solver, const TemperatureScale& scale,
                    const ObjectConversions& objects, int32_t* roomGray);
    const IrcamRegionStatistics* Statistics() const { return setup_ ? setup_->statistics.data() : nullptr; }

private:
    const RegionSetups& setups_;
    uint32_t seen_ = 0;  // generation 0 is no setup
    uint32_t setNumber_ = 0;
    std::shared_ptr<RegionSetup> setup_;
};

// The conditions of a conversion now: the block, the room temperature, the
// room reference (setting, or kRoomGrayDerived) and, when wanted, the
// camera's object parameters.
ConversionConditions ConditionsNow(const TemperatureScale& scale, const ObjectConversions& objects, int32_t roomGray,
                                   bool cameraParameters);

// The last few tables IrcamMeasureRegions used, kept by its camera so that
// calls under the same conditions build none. Any thread.
class RegionTableCache {
public:
    static constexpr int kEntries = 8;
    RegionTableCache() = default;
    RegionTableCache(const RegionTableCache&) = delete;
    RegionTableCache& operator=(const RegionTableCache&) = delete;

    // The table for these conditions: a kept one, or one built now (outside
    // the lock) and kept in place of the one used longest ago. May throw std::bad_alloc.
    std::shared_ptr<const ObjectTemperatureTable> Get(const CCalvoro& solver, const CalibrationModel& model,
                                                      float roomTemperature, uint16_t roomGray,
                                                      const ObjectParameters& parameters);

private:
    platform::Lock lock_;
    std::shared_ptr<const ObjectTemperatureTable> entries_[kEntries];
    uint64_t used_[kEntries] = {};
    uint64_t clock_ = 0;
};

}  // namespace ircam

#endif
