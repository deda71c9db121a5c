// region_setup.cpp - publishing regions to the delivery, and the tables they convert with.
#include "measurement/region_setup.h"

#include <utility>

namespace ircam {

RegionSetup::RegionSetup(const IrcamRegion* regions, int32_t count, int32_t width, int32_t height) {
    layout.Build(regions, count, width, height);
    conversions.Build(regions, count);
    // Comes last because the sizes of the working storage follow from the layout and conversions
    // just built.
    ReserveWork();
}

// Copies only what describes the regions. The tables, level pointers and statistics are made anew,
// because copied level pointers would lead into the other setup's tables.
RegionSetup::RegionSetup(const RegionSetup& other)
    : layout(other.layout), conversions(other.conversions) {
    ReserveWork();
}

// Allocates everything Measure writes to, ahead of the first frame.
void RegionSetup::ReserveWork() {
    tables.resize(static_cast<size_t>(conversions.GroupCount()));
    levels.resize(tables.size());
    // Group 0 stands for the camera's parameters and the others for parameters brought by regions.
    // When no region uses the camera's, group 0 gets no storage, and Measure skips it likewise.
    for (size_t g = conversions.usesCamera ? 0 : 1; g < tables.size(); ++g) {
        tables[g].Reserve();
        // The pointer is taken after Reserve and kept across every later Prepare, so it depends on
        // Prepare filling the reserved storage in place.
        levels[g] = tables[g].levels();
    }
    statistics.resize(static_cast<size_t>(layout.RegionCount()));
}

void RegionSetups::Publish(std::shared_ptr<RegionSetup> setup, uint32_t setNumber) {
    // Read before the swap, after which setup holds the previous one. A null setup publishes a
    // count of 0.
    const int32_t count = setup != nullptr ? setup->layout.RegionCount() : 0;
    {
        platform::LockGuard guard(lock_);
        setup_.swap(setup);
        count_.store(count, std::memory_order_release);
        setNumber_.store(setNumber, std::memory_order_release);
        // Every change under the lock raises the generation, which is how Renew notices that its
        // copy has been overtaken.
        generation_.fetch_add(1, std::memory_order_acq_rel);
    }
    // The setup replaced is freed here, outside the lock (unless the
    // delivery still holds it).
}

// Gives the same regions another set number; the setup itself, with its tables, stays in place.
void RegionSetups::Renumber(uint32_t setNumber) {
    platform::LockGuard guard(lock_);
    setNumber_.store(setNumber, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_acq_rel);
}

// Replaces the current setup by a copy with working storage of its own, so that whoever still
// holds the old one shares no tables or statistics with the new. Without a setup there is nothing
// to do.
void RegionSetups::Renew() {
    uint32_t generation = 0, setNumber = 0;
    std::shared_ptr<RegionSetup> current = Current(&generation, &setNumber);
    if (current == nullptr) return;
    // The copy allocates its tables, so it is made before the lock is taken.
    auto fresh = std::make_shared<RegionSetup>(*current);
    platform::LockGuard guard(lock_);
    // Regions set meanwhile are already a fresh setup.
    if (generation_.load(std::memory_order_relaxed) != generation) return;
    // After the swap, fresh holds the old setup. It is declared before the guard and therefore
    // destroyed after it, so the old setup is released outside the lock; keep that order of
    // declarations.
    setup_.swap(fresh);
    generation_.fetch_add(1, std::memory_order_acq_rel);
}

std::shared_ptr<RegionSetup> RegionSetups::Current(uint32_t* generation, uint32_t* setNumber) const {
    // Setup, generation and set number are read under one lock so that they belong together. The
    // relaxed loads suffice because the writers hold the same lock.
    platform::LockGuard guard(lock_);
    *generation = generation_.load(std::memory_order_relaxed);
    *setNumber = setNumber_.load(std::memory_order_relaxed);
    return setup_;
}

ConversionConditions ConditionsNow(const TemperatureScale& scale, const ObjectConversions& objects, int32_t roomGray,
                                   bool cameraParameters) {
    ConversionConditions c;
    c.model = scale.Params().Model();
    c.roomTemperature = scale.RoomTemperature();
    // A negative room gray means that none is given; it is then derived from the model and the
    // room temperature.
    c.roomGray = roomGray >= 0 ? static_cast<uint16_t>(roomGray) : RoomGrayOf(c.model, c.roomTemperature);
    // Without this the field keeps its initial value, which Measure does not use in that case.
    if (cameraParameters) c.cameraParameters = objects.Get();
    return c;
}

// Switches to the published setup and hands back the one held until now, so the caller decides
// where the last reference to it is dropped.
std::shared_ptr<RegionSetup> RegionMeter::Take() {
    std::shared_ptr<RegionSetup> taken = setups_.Current(&seen_, &setNumber_);
    setup_.swap(taken);
    return taken;
}

int32_t RegionMeter::Measure(const uint16_t* frame, const CCalvoro& solver, const TemperatureScale& scale,
                             const ObjectConversions& objects, int32_t* roomGray) {
    // With no setup the result is 0 and roomGray is left unwritten.
    if (setup_ == nullptr) return 0;
    RegionSetup& setup = *setup_;
    const ConversionConditions c = ConditionsNow(scale, objects, setups_.RoomGray(), setup.conversions.usesCamera);
    for (size_t g = 0; g < setup.tables.size(); ++g) {
        // Group g above 0 uses own[g - 1], so group 1 reads own[0].
        const ObjectParameters& p = g == 0 ? c.cameraParameters : setup.conversions.own[g - 1];
        ObjectTemperatureTable& table = setup.tables[g];
        if (g == 0 && !setup.conversions.usesCamera) continue;
        // The conditions are compared for each frame, but a table's 65536 levels are computed
        // again only when something in them has changed.
        if (!table.Holds(c.model, c.roomTemperature, c.roomGray, p)) {
            table.Prepare(solver, c.model, c.roomTemperature, c.roomGray, p);
        }
    }
    // All tables in use must be ready by now, as the measurement reads temperatures through the
    // level pointers set up in ReserveWork.
    MeasureLayout(frame, setup.layout, setup.conversions, setup.levels.data(), setup.statistics.data());
    *roomGray = c.roomGray;
    return setup.layout.RegionCount();
}

std::shared_ptr<const ObjectTemperatureTable> RegionTableCache::Get(const CCalvoro& solver,
                                                                    const CalibrationModel& model,
                                                                    float roomTemperature, uint16_t roomGray,
                                                                    const ObjectParameters& parameters) {
    {
        platform::LockGuard guard(lock_);
        for (int k = 0; k < kEntries; ++k) {
            if (entries_[k] != nullptr && entries_[k]->Holds(model, roomTemperature, roomGray, parameters)) {
                // Each hit takes a new, higher stamp, so the lowest stamp marks the entry unused
                // for longest.
                used_[k] = ++clock_;
                return entries_[k];
            }
        }
    }
    // Built outside the lock: a call under other conditions never waits for it.
    auto fresh = std::make_shared<ObjectTemperatureTable>();
    fresh->Prepare(solver, model, roomTemperature, roomGray, parameters);
    platform::LockGuard guard(lock_);
    // Replaces the least recently used entry: stamps of 7, 3 and 9 would pick the second.
    int oldest = 0;
    for (int k = 1; k < kEntries; ++k) {
        if (used_[k] < used_[oldest]) oldest = k;
    }
    // A table pushed out here lives on for callers that still hold it through their shared
    // pointer.
    entries_[oldest] = fresh;
    used_[oldest] = ++clock_;
    return fresh;
}

}  // namespace ircam
