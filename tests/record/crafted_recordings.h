// crafted_recordings.h - recordings that do not fit the layout of
// docs/recording.md, each made from a small valid one with HDF5's C API as
// someone crafting a file would: the cases of the reader's tests and seeds
// of its fuzz target.
#ifndef IRCAM_TESTS_RECORD_CRAFTED_RECORDINGS_H
#define IRCAM_TESTS_RECORD_CRAFTED_RECORDINGS_H

#include <hdf5.h>

#include <string>
#include <vector>

namespace ircam::record::crafted {

constexpr int kValidFrames = 3;

// An HDF5 identifier closed, with the function that belongs to it, when it goes.
struct Handle {
    Handle(hid_t i, herr_t (*c)(hid_t)) : id(i), close(c) {}
    ~Handle() {
        if (id >= 0) close(id);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    const hid_t id;
    herr_t (*const close)(hid_t);
};

// A small valid recording at path: kValidFrames frames of one gray level
// and one table row of one temperature (both compress to little).
bool WriteValid(const std::string& path, std::string* error);

struct Case {
    const char* name;
    // What the reader's refusal names, as its message says it: "/frames:"
    // or "attribute format:".
    const char* names;
    // Makes the valid recording's file (open for writing) into the case.
    bool (*craft)(hid_t file);
};

// The files the reader refuses, each with its name.
const std::vector<Case>& Refused();
const Case& RefusedCase(const std::string& name);

// Replaces attribute name of object by one of type with the extent dims
// (rank 0: a scalar) holding values (zeros when null).
bool SetAttribute(hid_t object, const char* name, hid_t type, int rank, const hsize_t* dims,
                  const void* values = nullptr);

// The valid recording at path made into the case c.
bool Write(const std::string& path, const Case& c, std::string* error);

}  // namespace ircam::record::crafted

#endif
