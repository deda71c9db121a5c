// viewer_recording.cpp - the viewer's recordings and snapshots: HDF5 files
// of a camera's frames with their temperature tables (docs/recording.md),
// named by the viewer in the folder it was given.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "common/frame.h"
#include "common/palette.h"
#include "render.h"
#include "viewer.h"
#include "viewer_camera.h"

namespace ircam::view {

namespace {

// A part of a file name from text of the camera (its number comes from a
// calibration file): letters and digits kept, anything else a dash.
std::string NamePart(const std::string& text) {
    // Only the first 32 bytes are used, and a character of several bytes becomes one dash per
    // byte: "A/12 b" gives "A-12-b". The loop takes unsigned char because std::isalnum is
    // undefined for negative values.
    std::string out;
    for (unsigned char c : text.substr(0, 32)) out += std::isalnum(c) ? static_cast<char>(c) : '-';
    return out.empty() ? "camera" : out;
}

// The stamp has a resolution of one second, so two files begun in the same second get the same
// one; NewFileName tells them apart with a counter.
std::string UtcStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &utc);
    return text;
}

// Creates path if no file is there; false when one is (or it cannot be).
bool Reserve(const std::string& path) {
    // O_EXCL makes the check and the creation one step, so two callers can't both win the same
    // name. The empty file left behind holds the name until the recorder or the picture is written
    // to that path.
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Gives -1 when the file can't be examined, which then shows as "bytes" in the account.
long long FileBytes(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// One JSON object for three uses: the recording running, the last one ended, and a snapshot. "png"
// is empty for a recording, and "seconds" has one decimal.
std::string Account(const std::string& kind, const std::string& file, const record::WriterStatus& s,
                    long long bytes, double seconds, const std::string& png) {
    return "{\"kind\":" + Quoted(kind) + ",\"file\":" + Quoted(file) + ",\"png\":" + Quoted(png) +
           ",\"frames\":" + std::to_string(s.framesWritten) + ",\"dropped\":" + std::to_string(s.framesDropped) +
           ",\"tables\":" + std::to_string(s.tables) + ",\"bytes\":" + std::to_string(bytes) +
           ",\"seconds\":" + Number(seconds, 1) + ",\"failed\":" + (s.failed ? "true" : "false") +
           ",\"message\":" + Quoted(s.message) + "}";
}

}  // namespace

// Returns a bare file name, without the folder, whose empty file already exists, or "" when none
// could be reserved. With a second ending, both files of the pair are reserved or neither. The
// caller owns them from here and has to remove them if it doesn't fill them.
std::string Viewer::NewFileName(const Camera& c, const std::string& kind, const std::string& second) const {
    std::string number;
    {
        std::lock_guard<std::mutex> lock(c.stateMutex);
        // Copied out so that stateMutex isn't held during the file work below. The address stands
        // in while the camera's number is unknown.
        number = c.cameraNumber;
    }
    const std::string stem = "ircam-" + NamePart(number.empty() ? c.config.address : number) + "-" + UtcStamp() + kind;
    // The first try has no counter, the next ones end in -2, -3 and so on up to -999. A folder
    // that can't be written fails each try in the same way, so the loop also ends in that case.
    for (int k = 1; k < 1000; ++k) {
        const std::string name = stem + (k > 1 ? "-" + std::to_string(k) : "") + ".h5";
        if (!Reserve(options_.recordFolder + "/" + name)) continue;
        if (!second.empty()) {
            // Dropping the 3 characters of ".h5" gives both files the same stem, counter included:
            // "x-2.h5" goes with "x-2.png".
            const std::string other = name.substr(0, name.size() - 3) + second;
            if (!Reserve(options_.recordFolder + "/" + other)) {
                // The pair must share its counter, so the first file is given up when the second
                // name is taken, and the next counter is tried for both.
                unlink((options_.recordFolder + "/" + name).c_str());
                continue;
            }
        }
        return name;
    }
    return "";
}

// Shared by recordings and snapshots. Both callers hold recordingMutex, which SetRegions takes as
// well, so a change from the page can't fall between the copy of the regions and the start. On
// failure it returns null with *error set, and the reserved file is left to the caller.
std::unique_ptr<record::CameraRecorder> Viewer::StartRecorder(Camera& c, const std::string& name,
                                                              std::string* error) {
    record::CameraRecorder::Options o;
    o.path = options_.recordFolder + "/" + name;
    o.address = c.config.address;
    o.roomGray = static_cast<uint16_t>(c.roomGray.load());
    // The regions and rules in force, which the file keeps with each frame's measurement.
    {
        // regionMutex is taken after recordingMutex here, the same order as in SetRegions; the
        // opposite order in either place could deadlock.
        std::lock_guard<std::mutex> lock(c.regionMutex);
        for (const auto& r : c.regions.regions) o.regions.push_back({r.name, r.region});
        for (const auto& r : c.regions.rules) o.rules.push_back({r.name, r.rule});
    }
    return record::CameraRecorder::Start(api_, c.handle, o, error);
}

// recordingMutex is held from the check to the end, so two requests can't both start a recording.
// A recordingFile that isn't empty is the mark of a running recording, and it is set only once the
// recorder is in place.
Reply Viewer::StartRecording(size_t camera) {
    Camera& c = *cameras_.at(camera);
    if (auto refused = Refused()) return *refused;
    if (!c.open) return Error(409, "camera " + c.config.address + " is not open");
    std::lock_guard<std::mutex> lock(c.recordingMutex);
    if (!c.recordingFile.empty()) return Error(409, "camera " + c.config.address + " records already into " + c.recordingFile);
    const std::string name = NewFileName(c, "", "");
    if (name.empty()) return Error(409, "no file can be created in " + options_.recordFolder);
    std::string error;
    std::unique_ptr<record::CameraRecorder> recorder = StartRecorder(c, name, &error);
    if (!recorder) {
        // The name was reserved as an empty file, which would otherwise stay in the folder as a
        // recording without content.
        unlink((options_.recordFolder + "/" + name).c_str());
        return Error(409, "the recording could not start: " + error);
    }
    {
        // Held just for the handover: the file was created before it, so frames and alarms don't
        // wait for the disk. From here on they can reach the recorder.
        std::lock_guard<std::mutex> frames(c.recorderMutex);
        c.recorder = std::move(recorder);
    }
    c.recordingFile = name;
    c.recordingSince = Clock::now();
    std::cout << "ircam-view: recording camera " << c.Number() << " into " << options_.recordFolder << "/" << name
              << std::endl;
    return Json(200, "{\"file\":" + Quoted(name) + ",\"camera\":" + std::to_string(c.Number()) + "}");
}

// The caller must hold recordingMutex. Returns the account that it also keeps in lastRecording, or
// "" when no recorder was there.
std::string Viewer::EndRecording(Camera& c) {
    std::unique_ptr<record::CameraRecorder> recorder;
    {
        // Once the recorder is moved out, no further frame or alarm can reach it, so Finish runs
        // without the lock and doesn't hold up the delivery thread.
        std::lock_guard<std::mutex> frames(c.recorderMutex);
        recorder = std::move(c.recorder);
    }
    if (!recorder) return "";
    const record::WriterStatus s = recorder->Finish();
    const std::string path = options_.recordFolder + "/" + c.recordingFile;
    c.lastRecording = Account("recording", c.recordingFile, s, FileBytes(path),
                              std::chrono::duration<double>(Clock::now() - c.recordingSince).count(), "");
    std::cout << "ircam-view: recorded " << s.framesWritten << " frames of camera " << c.Number() << " into " << path
              << (s.failed ? ": " + s.message : "") << std::endl;
    // Cleared last, because the path and the account above still need the name. This also allows
    // the next recording and lets SetRegions change the regions again.
    c.recordingFile.clear();
    return c.lastRecording;
}

Reply Viewer::StopRecording(size_t camera) {
    Camera& c = *cameras_.at(camera);
    if (auto refused = Refused()) return *refused;
    std::lock_guard<std::mutex> lock(c.recordingMutex);
    if (c.recordingFile.empty()) return Error(409, "camera " + c.config.address + " is not recording");
    // A recording whose writing failed is also answered with 200; its account says so in "failed"
    // and "message".
    return Json(200, EndRecording(c));
}

// More than a query: it also ends a recording that has failed, so asking for the state is what
// frees the camera for a new one.
std::string Viewer::RecordingJson(Camera& c) {
    std::lock_guard<std::mutex> lock(c.recordingMutex);
    std::string active = "null";
    if (!c.recordingFile.empty()) {
        record::WriterStatus s;
        {
            // The recorder can be used without a null check, since recordingFile and the recorder
            // are set and cleared together under recordingMutex. This lock must be released before
            // EndRecording, which takes the same non-recursive mutex.
            std::lock_guard<std::mutex> frames(c.recorderMutex);
            s = c.recorder->Status();
        }
        if (s.failed) {
            // "active" stays null in this answer, and the account of the failed recording already
            // appears in it as "last".
            EndRecording(c);  // a write failed (the disk full): the file holds the frames before it
        } else {
            active = Account("recording", c.recordingFile, s, FileBytes(options_.recordFolder + "/" + c.recordingFile),
                             std::chrono::duration<double>(Clock::now() - c.recordingSince).count(), "");
        }
    }
    return "{\"folder\":" + Quoted(options_.recordFolder) + ",\"active\":" + active +
           ",\"last\":" + (c.lastRecording.empty() ? "null" : c.lastRecording) + "}";
}

// Takes the newest frame held in the store and doesn't wait for another. It may run beside a
// recording, because it uses a recorder of its own and leaves c.recorder alone.
Reply Viewer::Snapshot(size_t camera, const std::string& palette) {
    Camera& c = *cameras_.at(camera);
    if (auto refused = Refused()) return *refused;
    tools::Palette p = tools::Palette::Iron;
    if (!palette.empty() && !tools::ParsePalette(palette, &p)) return Error(400, "no palette \"" + palette + "\"");
    if (!c.open) return Error(409, "camera " + c.config.address + " is not open");
    std::vector<uint16_t> grays(kPixels);
    FrameStore::Origin origin;
    // Id 0 stands for no frame yet. A frame the store can't copy gets the same answer.
    const uint64_t id = c.store.Newest();
    if (id == 0 || !c.store.Copy(id, grays.data(), &origin))
        return Error(409, "no frame of " + c.config.address + " to take yet");
    // Keeps other snapshots and the start or end of a recording away while the files are written,
    // and guards lastRecording, which they share.
    std::lock_guard<std::mutex> lock(c.recordingMutex);
    const std::string name = NewFileName(c, "-snapshot", ".png");
    if (name.empty()) return Error(409, "no file can be created in " + options_.recordFolder);
    const std::string png = name.substr(0, name.size() - 3) + ".png";
    // Both names were reserved together, so each failure from here on removes both files,
    // whichever of them was already written.
    auto fail = [&](const std::string& why) {
        unlink((options_.recordFolder + "/" + name).c_str());
        unlink((options_.recordFolder + "/" + png).c_str());
        return Error(409, "the snapshot could not be taken: " + why);
    };
    // A one-frame recording, on this thread alone.
    std::string error;
    std::unique_ptr<record::CameraRecorder> recorder = StartRecorder(c, name, &error);
    if (!recorder) return fail(error);
    IrcamFrame frame = tools::KeptFrame(grays.data(), origin.frameNumber, origin.timestampNs);
    // With the statistics and states the library gave with the frame.
    Camera::Measure measure;
    {
        std::lock_guard<std::mutex> kept(c.measureMutex);
        // The whole slot is copied, so measureMutex isn't held while the file is written and
        // KeepMeasure can go on with the next frames.
        measure = c.measures[id % FrameStore::kSlots];
    }
    // The slot may hold another frame by now, as ids kSlots apart share one. The snapshot is then
    // written without statistics rather than with those of a different frame.
    if (measure.id == id)
        tools::SetMeasured(&frame, c.roomGray, measure.count, measure.statistics, measure.alarmCount, measure.states);
    recorder->OnFrame(frame);
    const record::WriterStatus s = recorder->Finish();
    // Finish can succeed with nothing written, so the count is checked too: anything but exactly
    // one frame counts as a failure.
    if (s.failed || s.framesWritten != 1) return fail(s.message.empty() ? "the frame was not written" : s.message);
    // Its picture, as the capture tool draws one.
    Map map;
    if (!Convert(c, id, grays.data(), &map)) return fail("IrcamGetTemperatureMap failed");
    // A map without a finite minimum or maximum is drawn from 20 to 40 C instead, each end
    // replaced on its own.
    double lo = std::isfinite(map.min) ? map.min : 20.0, hi = std::isfinite(map.max) ? map.max : 40.0;
    capture::NiceRange(&lo, &hi);
    if (!capture::WritePngRgb(options_.recordFolder + "/" + png,
                              capture::ThermalPicture(map.celsius.data(), kWidth, kHeight, lo, hi, p), &error))
        return fail(error);
    // A snapshot replaces the last recording's account, since both share the field that
    // RecordingJson shows as "last". The bytes are those of the HDF5 file alone, and the duration
    // is 0.
    c.lastRecording = Account("snapshot", name, s, FileBytes(options_.recordFolder + "/" + name), 0.0, png);
    std::cout << "ircam-view: snapshot of camera " << c.Number() << ": " << options_.recordFolder << "/" << name
              << " and " << png << std::endl;
    return Json(200, c.lastRecording);
}

}  // namespace ircam::view
