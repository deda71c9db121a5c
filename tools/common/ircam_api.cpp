// ircam_api.cpp - loading the library's exports by name.
#include "common/ircam_api.h"

#include <dlfcn.h>

namespace ircam::tools {

namespace {

// F is deduced from the table member, so the address dlsym gives is cast to that export's own
// type. A name that isn't found leaves null in the member and is appended to missing, as in
// "OpenDevice, CloseDevice".
template <typename F>
void Resolve(void* handle, const char* name, F* out, std::string* missing) {
    *out = reinterpret_cast<F>(dlsym(handle, name));
    if (*out == nullptr) *missing += std::string(missing->empty() ? "" : ", ") + name;
}

}  // namespace

IrcamLibrary::~IrcamLibrary() { Unload(); }

// The table is emptied before dlclose, so no member is left pointing into unmapped code. The
// handle is forgotten even when dlclose refuses: Loaded() is then false, and a second call returns
// true.
bool IrcamLibrary::Unload() {
    if (handle_ == nullptr) return true;
    static_cast<IrcamApi&>(*this) = IrcamApi{};
    void* const handle = handle_;
    handle_ = nullptr;
    return dlclose(handle) == 0;
}

bool IrcamLibrary::Load(const std::string& path, std::string* error) {
    if (handle_ != nullptr) {
        *error = "a library is already loaded";
        return false;
    }
    // RTLD_NOW makes unresolved functions fail here rather than at their first call; RTLD_LOCAL
    // keeps this copy's symbols from serving libraries loaded later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror clears its message when read, so it is called once and the result kept.
        const char* reason = dlerror();
        *error = "cannot load " + path + ": " + (reason != nullptr ? reason : "unknown reason");
        return false;
    }
    // Filled apart from the object's own members, which therefore stay null if a flat export is
    // missing.
    IrcamApi table;
    std::string missing;
#define IRCAM_TOOLS_RESOLVE(name) Resolve(handle, #name, &table.name, &missing);
    IRCAM_TOOLS_FLAT_EXPORTS(IRCAM_TOOLS_RESOLVE)
#undef IRCAM_TOOLS_RESOLVE
    std::string optional;  // an older library lacks these: not an error
#define IRCAM_TOOLS_RESOLVE(name) Resolve(handle, #name, &table.name, &optional);
    IRCAM_TOOLS_HANDLE_EXPORTS(IRCAM_TOOLS_RESOLVE)
    IRCAM_TOOLS_MEASUREMENT_EXPORTS(IRCAM_TOOLS_RESOLVE)
    IRCAM_TOOLS_MEASUREMENT_SET_EXPORTS(IRCAM_TOOLS_RESOLVE)
#undef IRCAM_TOOLS_RESOLVE
    if (!missing.empty()) {
        dlclose(handle);
        *error = path + " lacks " + missing;
        return false;
    }
    // Assigns the base part only; handle_ is set separately.
    static_cast<IrcamApi&>(*this) = table;
    handle_ = handle;
    return true;
}

bool IrcamLibrary::HasHandleApi() const {
    bool all = true;
// Inside the class, name means the member pointer, not the function ircam.h declares.
#define IRCAM_TOOLS_PRESENT(name) all = all && name != nullptr;
    IRCAM_TOOLS_HANDLE_EXPORTS(IRCAM_TOOLS_PRESENT)
#undef IRCAM_TOOLS_PRESENT
    return all;
}

bool IrcamLibrary::HasMeasurementApi() const {
    bool all = true;
#define IRCAM_TOOLS_PRESENT(name) all = all && name != nullptr;
    IRCAM_TOOLS_MEASUREMENT_EXPORTS(IRCAM_TOOLS_PRESENT)
#undef IRCAM_TOOLS_PRESENT
    return all;
}

bool IrcamLibrary::HasMeasurementSetApi() const {
    bool all = true;
#define IRCAM_TOOLS_PRESENT(name) all = all && name != nullptr;
    IRCAM_TOOLS_MEASUREMENT_SET_EXPORTS(IRCAM_TOOLS_PRESENT)
#undef IRCAM_TOOLS_PRESENT
    return all;
}

IrcamStreamStats IrcamLibrary::Stats() const {
    IrcamStreamStats s{};
    // The pointer is null only while nothing is loaded; the caller then gets all zeros.
    if (GetStreamStatistics != nullptr) GetStreamStatistics(&s, static_cast<int32_t>(sizeof s));
    return s;
}

IrcamCalibrationStatus IrcamLibrary::CalibrationStatus() const {
    IrcamCalibrationStatus s{};
    if (GetCalibrationStatus != nullptr) GetCalibrationStatus(&s, static_cast<int32_t>(sizeof s));
    return s;
}

}  // namespace ircam::tools
