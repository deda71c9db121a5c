// hdf5_handle.h - a thin layer over HDF5's C API for the recordings: an
// identifier that closes itself, HDF5's last error in words, attributes,
// and datasets that grow by rows.
#ifndef IRCAM_TOOLS_RECORD_HDF5_HANDLE_H
#define IRCAM_TOOLS_RECORD_HDF5_HANDLE_H

#include <hdf5.h>

#include <string>

namespace ircam::record::internal {

// An HDF5 identifier closed with the function that belongs to it.
class Id {
public:
    Id() = default;
    Id(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
    ~Id() { Reset(); }
    Id(Id&& o) noexcept : id_(o.id_), close_(o.close_) { o.id_ = H5I_INVALID_HID; }
    Id& operator=(Id&& o) noexcept {
        if (this != &o) {
            Reset();
            id_ = o.id_;
            close_ = o.close_;
            o.id_ = H5I_INVALID_HID;
        }
        return *this;
    }
    Id(const Id&) = delete;
    Id& operator=(const Id&) = delete;
    hid_t get() const { return id_; }
    bool ok() const { return id_ >= 0; }
    // Closes now; false when the close failed (for the file: data not on disk).
    bool Reset() {
        bool ok = true;
        if (id_ >= 0 && close_ != nullptr) ok = close_(id_) >= 0;
        id_ = H5I_INVALID_HID;
        return ok;
    }

private:
    hid_t id_ = H5I_INVALID_HID;
    herr_t (*close_)(hid_t) = nullptr;
};

// Closes a file; a failed close is remembered so that HDF5's own cleanup at
// exit does not close the file a second time (hdf5_handle.cpp says why).
herr_t CloseFile(hid_t file);

// HDF5 prints its error stack on every failure by default; the tools say
// what failed themselves, from the innermost message of that stack
// (LastError, which clears the stack).
void QuietErrors();
std::string LastError();

// A variable-length UTF-8 string type.
Id StringType();
// Writes (or replaces) attribute name of object: count values of type.
bool WriteAttribute(hid_t object, const char* name, hid_t type, const void* value, hsize_t count = 1);
bool WriteString(hid_t object, const char* name, const std::string& value);

// An extendible dataset of rank 1 to 3 whose first dimension grows, in
// chunks of chunkRows rows (row: the rank - 1 sizes after the first),
// deflated at that level when it is above 0.
Id CreateGrowing(hid_t file, const char* name, hid_t type, int rank, const hsize_t* row, hsize_t chunkRows,
                 int deflate);
// Writes rows n .. n + rows - 1 of a growing dataset; false with *error.
bool AppendRows(hid_t dataset, hid_t memType, int rank, hsize_t n, hsize_t rows, const void* data, std::string* error);
bool AppendRow(hid_t dataset, hid_t memType, int rank, hsize_t n, const void* data, std::string* error);
// Cuts (or extends) a growing dataset to rows rows.
bool SetRows(hid_t dataset, hsize_t rows);

// The member `name` of compound type, or an invalid identifier.
Id MemberType(hid_t type, const char* name);

}  // namespace ircam::record::internal

#endif  // IRCAM_TOOLS_RECORD_HDF5_HANDLE_H
