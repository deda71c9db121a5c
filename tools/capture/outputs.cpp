// outputs.cpp - ircam-capture's temperatures, files and summary.
#include "outputs.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "common/polynomial.h"
#include "common/units.h"
#include "render.h"

namespace ircam::capture {

namespace {

// Frames and temperatures here are in the turned frame, stored row by row: pixel (x, y) is at y *
// kW + x. The raw frame file is 640 wide and 512 high instead, and ReadRawFrame turns it.
constexpr int kW = IRCAM_ROTATED_WIDTH;   // 512
constexpr int kH = IRCAM_ROTATED_HEIGHT;  // 640
constexpr int kPixels = IRCAM_ROTATED_PIXELS;

bool WriteFile(const std::string& path, const void* data, size_t size, std::string* error) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    // A failed write leaves the partial file in place; the caller learns of it only through the
    // result.
    bool ok = std::fwrite(data, 1, size, f) == size;
    // fclose stands first so that the file is closed even after a failed write; with ok first, the
    // && would skip it. Its result counts because buffered data may reach the disk only now, so a
    // full disk can show up here first.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) *error = "cannot write " + path;
    return ok;
}

// Writes one line for each row y, with two decimals. Pixels without a finite temperature appear as
// printf writes them, such as nan or inf, so each row keeps its 512 columns.
bool WriteCsv(const std::string& path, const std::vector<float>& t, std::string* error) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = true;
    // ok is in both loop conditions, so the first failed print ends the whole loop. The last
    // column, x = 511, gets the line break in place of a comma.
    for (int y = 0; y < kH && ok; ++y)
        for (int x = 0; x < kW && ok; ++x)
            ok = std::fprintf(f, "%.2f%c", t[static_cast<size_t>(y) * kW + x], x + 1 < kW ? ',' : '\n') > 0;
    ok = std::fclose(f) == 0 && ok;
    if (!ok) *error = "cannot write " + path;
    return ok;
}

// A rise rule compares a slope over time, the other kinds a temperature or a difference of
// temperatures.
const char* RuleUnit(const IrcamAlarmRule& rule) { return rule.kind == IRCAM_ALARM_RISE ? "C/s" : "C"; }

// Entry i of m.last and m.run belongs to region i of the options, and entry i of m.states to rule
// i. Those vectors may be shorter than the options' lists, so each index is checked before use.
void PrintMeasurement(const Options& o, const Measurement& m) {
    for (size_t i = 0; i < o.regions.size(); ++i) {
        const tools::NamedRegion& r = o.regions[i];
        std::printf("region %s (%s): ", r.name.c_str(), tools::FormatRegion(r).c_str());
        // Three cases: no statistics at all, statistics without a single usable pixel, and real
        // values. In the second the minimum, maximum and mean are not printed. l is declared in
        // the else-if condition and stays in scope for the last branch.
        if (i >= m.last.size()) {
            std::printf("no statistics came with the last frame\n");
        } else if (const IrcamRegionStatistics& l = m.last[i]; l.pixelCount <= 0) {
            std::printf("last frame: no pixel with a temperature (%d without)\n", l.noTemperatureCount);
        } else {
            std::printf(
                "last frame: min %.2f C at %d,%d, max %.2f C at %d,%d, mean %.2f C, deviation %.2f C, %d pixel%s",
                l.minimum, l.minimumX, l.minimumY, l.maximum, l.maximumX, l.maximumY, l.mean, l.standardDeviation,
                l.pixelCount, l.pixelCount == 1 ? "" : "s");
            if (l.noTemperatureCount > 0) std::printf(" (%d more without a temperature)", l.noTemperatureCount);
            std::printf("\n");
        }
        // The totals over the run are printed independently of the last frame, so a region that
        // has no value in the last frame can still show what it measured earlier.
        if (i < m.run.size() && m.run[i].frames > 0) {
            const RegionRun& run = m.run[i];
            std::printf("  over %lld frames: min %.2f C, max %.2f C, mean %.2f C, deviation %.2f C, %lld pixel values",
                        run.frames, run.minimum, run.maximum, run.Mean(), run.Deviation(), run.pixels);
            if (run.framesWithout > 0) std::printf(" (%lld frames without a temperature)", run.framesWithout);
            std::printf("\n");
        }
    }
    for (size_t i = 0; i < o.rules.size(); ++i) {
        const tools::NamedRule& r = o.rules[i];
        std::printf("alarm %s (%s): %s after the last frame\n", r.name.c_str(), tools::FormatRule(r, o.regions).c_str(),
                    i < m.states.size() ? tools::AlarmStateName(m.states[i]) : "unknown");
    }
    // Events can exist without any rule, because losing and regaining the stream are events too;
    // so both must be empty to leave out the section.
    if (o.rules.empty() && m.events.empty()) return;
    // The total includes the events that were not kept: 100 kept and 3 lost print 103, then 100
    // lines, then the note about the 3.
    std::printf("alarm events: %lld\n", static_cast<long long>(m.events.size()) + m.eventsLost);
    for (const IrcamAlarmEvent& e : m.events) {
        // Seconds from the session's first timestamp, negative for an earlier event: 2.5e9 ns
        // after it prints +2.500, 5e8 ns before it prints -0.500. Each branch subtracts the
        // smaller from the larger, so the difference cannot wrap if the timestamps are unsigned,
        // and subtracting before the conversion to double keeps the precision.
        const double at = e.timestampNs >= m.firstTimestampNs
                              ? static_cast<double>(e.timestampNs - m.firstTimestampNs) / 1e9
                              : -static_cast<double>(m.firstTimestampNs - e.timestampNs) / 1e9;
        std::printf("  %+.3f s, frame %llu: ", at, static_cast<unsigned long long>(e.frameNumber));
        // The stream events are told apart first, so that their rule field is not looked at.
        if (e.kind == IRCAM_EVENT_STREAM_LOST) {
            std::printf("stream lost (no frame for the stream's timeout)\n");
        } else if (e.kind == IRCAM_EVENT_STREAM_BACK) {
            std::printf("stream back\n");
        } else if (e.rule >= 0 && static_cast<size_t>(e.rule) < o.rules.size()) {
            // The condition above has checked e.rule against both ends of the list. An index
            // outside it falls to the last branch, which prints the bare number without a name or
            // unit.
            const tools::NamedRule& r = o.rules[static_cast<size_t>(e.rule)];
            std::printf("%s %s -> %s, value %.2f %s\n", r.name.c_str(), tools::AlarmStateName(e.previousState),
                        tools::AlarmStateName(e.state), e.value, RuleUnit(r.rule));
        } else {
            std::printf("rule %d %s -> %s\n", e.rule, tools::AlarmStateName(e.previousState),
                        tools::AlarmStateName(e.state));
        }
    }
    if (m.eventsLost > 0) std::printf("  (%lld later events not kept)\n", m.eventsLost);
}

}  // namespace

bool ReadRawFrame(const std::string& path, std::vector<float>* out, std::string* error) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // Two bytes for each pixel: 512 * 640 * 2 = 655360, the number in the message below.
    std::vector<uint8_t> bytes(static_cast<size_t>(kPixels) * 2);
    size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    if (got != bytes.size()) {
        *error = path + " holds " + std::to_string(got) + " bytes, not a raw frame of 655360";
        return false;
    }
    out->assign(kPixels, 0.0f);
    // A quarter turn clockwise: row r, column c of the file goes to x = 511 - r, y = c, so the
    // file's top left pixel lands at the top right. For r = 2, c = 10 the source index is 2 * 640
    // + 10 = 1290 and the target 509 + 512 * 10 = 5629.
    for (int r = 0; r < 512; ++r)
        for (int c = 0; c < 640; ++c) {
            // Each value is stored low byte first: the bytes 0x34, 0x12 give 0x1234 = 4660.
            size_t i = static_cast<size_t>(r) * 640 + c;
            (*out)[static_cast<size_t>(511 - r) + 512 * static_cast<size_t>(c)] =
                static_cast<float>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        }
    return true;
}

// Fills out in steps, so after false it holds only part of the result; main then writes no files
// and prints no summary for that camera. A frame without any finite temperature is not a failure:
// it gives a warning and still returns true.
bool ConvertFrame(const tools::IrcamApi& api, const Session& session, const std::vector<uint16_t>& frame,
                  Temperatures* out) {
    const Options& o = session.options();
    // The library converts with its room temperature and the gray value the
    // room produces; by default that gray value comes from the same
    // polynomial, P(room - T0).
    const CameraParams params = session.Parameters(api);
    // Zero counts as a gray value the user gave; only a negative one, the default -1, selects the
    // polynomial.
    const int roomGray = o.roomGray >= 0 ? o.roomGray : tools::RoomGray(params, o.roomTemperature);
    out->roomGray = roomGray;
    std::vector<float>& temps = out->values;
    // The conversion writes through a plain pointer, so the vector must have its full size
    // beforehand.
    temps.assign(kPixels, 0.0f);
    if (!session.TemperatureMap(api, frame.data(), temps.data(), kPixels, static_cast<float>(o.roomTemperature),
                                static_cast<uint16_t>(roomGray))) {
        std::cerr << "ircam-capture: the conversion to temperatures failed"
                  << (o.handles ? " for " + tools::CameraName(o.cameraNumber, o.camera) : std::string())
                  << " with the object parameters " << tools::ObjectParametersText(ObjectParameters(o)) << std::endl;
        return false;
    }
    // Starting from plus and minus infinity, the first finite pixel sets both. tmin > tmax after
    // the loop therefore means that no pixel was finite.
    double tmin = HUGE_VAL, tmax = -HUGE_VAL;
    for (float t : temps)
        if (std::isfinite(t)) {
            tmin = std::min(tmin, static_cast<double>(t));
            tmax = std::max(tmax, static_cast<double>(t));
        }
    if (tmin > tmax) {
        std::cerr << "ircam-capture: warning: no pixel converted to a finite temperature" << std::endl;
        tmin = tmax = NAN;
    }
    out->min = tmin;
    out->max = tmax;
    // The pixel at x = 256, y = 320, index 320 * 512 + 256 = 164096. It is taken as it is and may
    // be NaN even when min and max are finite.
    out->centre = temps[static_cast<size_t>(kH / 2) * kW + kW / 2];
    // A range given by the user is kept exactly; only the frame's own range goes through
    // NiceRange. Testing lo alone is enough, since tmin and tmax are either both finite or both
    // NaN.
    out->lo = o.fixedRange ? o.rangeLo : tmin;
    out->hi = o.fixedRange ? o.rangeHi : tmax;
    if (!o.fixedRange && std::isfinite(out->lo)) NiceRange(&out->lo, &out->hi);
    return true;
}

// A failed file does not stop the others: each requested output is tried and reports its own
// error, and the result is true only if all were written.
bool WriteOutputs(const tools::IrcamApi& api, const Options& o, const std::vector<uint16_t>& frame,
                  const std::vector<float>& rawPicture, const Temperatures& t) {
    bool ok = true;
    std::string error;
    // The writer runs while the argument is evaluated, before the body of check, so error already
    // holds that writer's reason when it is printed.
    auto check = [&](bool done) {
        if (!done) {
            std::cerr << "ircam-capture: " << error << std::endl;
            ok = false;
        }
    };
    const std::vector<float>& temps = t.values;
    Canvas picture = ThermalPicture(temps.data(), kW, kH, t.lo, t.hi, o.palette, o.isotherms);
    // The pointer is null when the loaded library lacks this function; the picture is then written
    // without outlines. One mask buffer serves the regions in turn, and a region with a negative
    // result is not drawn.
    if (api.IrcamRegionMask != nullptr) {
        std::vector<uint8_t> mask(kPixels);
        for (const tools::NamedRegion& r : o.regions)
            if (api.IrcamRegionMask(&r.region, kW, kH, mask.data()) >= 0)
                DrawRegionOutline(picture, kThermalImageX, kThermalImageY, mask.data(), kW, kH, Rgb{255, 255, 255});
    }
    check(WritePngRgb(o.png, picture, &error));
    // Takes the corrected gray values of frame, not the temperatures the other files are made
    // from.
    if (!o.png16.empty()) check(WritePngGray16(o.png16, frame.data(), kW, kH, &error));
    if (!o.csv.empty()) check(WriteCsv(o.csv, temps, &error));
    // No header: 327680 floats of 4 bytes, 1310720 bytes, in the same order as the pixels.
    if (!o.floatFile.empty()) check(WriteFile(o.floatFile, temps.data(), temps.size() * sizeof(float), &error));
    // rawPicture is filled here, because ParseOptions demands --raw-frame with this option and
    // main reads that file before loading the library.
    if (!o.sideBySide.empty())
        check(
            WritePngRgb(o.sideBySide,
                        SideBySidePicture(rawPicture.data(), temps.data(), kW, kH, t.lo, t.hi, o.palette, o.isotherms),
                        &error));
    return ok;
}

void PrintSummary(const Options& o, const Summary& s, const Temperatures& t) {
    const IrcamStreamStats& stats = s.stats;
    if (o.cameras.size() > 1 || o.handles) {
        std::printf("%s", tools::CameraName(o.cameraNumber, o.camera).c_str());
        if (!o.folder.empty()) std::printf(", calibration folder %s", o.folder.c_str());
        std::printf(":\n");
    }
    std::printf("frames delivered: %lld in the session (the picture is the last of %d collected)\n", s.delivered,
                o.frames);
    if (o.handles)
        std::printf("last frame: number %llu in the library's count for this camera\n",
                    static_cast<unsigned long long>(s.frameNumber));
    // The ignored count is the sum of the four reasons in brackets: 3, 1, 2 and 0 print as 6. The
    // casts make each argument match %llu whatever type the platform uses for 64-bit counters.
    std::printf("stream: %llu datagrams, %llu frames completed, %llu dropped, %llu handed over, %llu merged, "
                "%llu ignored (foreign %llu, not frame %llu, short %llu, bad segment %llu)\n",
                static_cast<unsigned long long>(stats.datagramsReceived),
                static_cast<unsigned long long>(stats.framesCompleted),
                static_cast<unsigned long long>(stats.framesDropped),
                static_cast<unsigned long long>(stats.framesHandedOver),
                static_cast<unsigned long long>(stats.handOversMerged),
                static_cast<unsigned long long>(stats.ignoredForeignSource + stats.ignoredNotFrame +
                                                stats.ignoredBadLength + stats.ignoredBadSegment),
                static_cast<unsigned long long>(stats.ignoredForeignSource),
                static_cast<unsigned long long>(stats.ignoredNotFrame),
                static_cast<unsigned long long>(stats.ignoredBadLength),
                static_cast<unsigned long long>(stats.ignoredBadSegment));
    std::printf("temperature: min %.1f C, max %.1f C, centre %.1f C\n", t.min, t.max, t.centre);
    std::printf("calibration: %s; camera number \"%s\"; room %.1f C = gray %d\n", s.calibration.c_str(),
                s.cameraNumber.c_str(), o.roomTemperature, t.roomGray);
    if (o.lensCap) std::printf("lens-cap correction: applied\n");
    std::printf("picture: %s (palette %s, %.0f to %.0f C", o.png.c_str(), o.paletteName.c_str(), t.lo, t.hi);
    for (const tools::Isotherm& isotherm : o.isotherms)
        std::printf("; isotherm %s", tools::FormatIsotherm(isotherm).c_str());
    std::printf(")\n");
    PrintMeasurement(o, s.measurement);
    if (s.noCalibration) std::printf("warning: without calibration files the temperatures are meaningless\n");
}

}  // namespace ircam::capture
