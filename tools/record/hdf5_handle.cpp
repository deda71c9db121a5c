// hdf5_handle.cpp - the thin HDF5 layer of the recordings.
#include "hdf5_handle.h"

#include <atomic>
#include <cstdlib>

namespace ircam::record::internal {

// ---- Closing files -----------------------------------------------------------

// HDF5 1.10 frees a file whose close failed (its last metadata could not be
// written) but keeps its identifier; the library's own exit-time cleanup
// then closes that identifier again and crashes on the freed file. So the
// library's handler is replaced by this one, which closes HDF5 at exit as
// before unless a file close has failed in this process; then it leaves
// the rest to the system, the data of that file being lost anyway.
namespace {

std::atomic<bool> g_closeFailed{false};

void CloseHdf5AtExit() {
    if (!g_closeFailed.load()) H5close();
}

// Before main, before any HDF5 call (which would install the library's handler).
const bool g_exitHandlerInstalled = [] {
    H5dont_atexit();
    return std::atexit(CloseHdf5AtExit) == 0;
}();

}  // namespace

herr_t CloseFile(hid_t file) {
    const herr_t result = H5Fclose(file);
    if (result < 0) g_closeFailed.store(true);
    return result;
}

// ---- Errors ------------------------------------------------------------------

// HDF5 prints its error stack on every failure by default; the tools say
// what failed themselves, from the innermost message of that stack.
void QuietErrors() { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }

namespace {
herr_t InnermostMessage(unsigned n, const H5E_error2_t* error, void* data) {
    auto* text = static_cast<std::string*>(data);
    if (n == 0 && error->desc != nullptr) *text = error->desc;
    return 0;
}
}  // namespace

std::string LastError() {
    std::string text;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, InnermostMessage, &text);
    H5Eclear2(H5E_DEFAULT);
    // A failed system call carries the system's text among many figures:
    // "... errno = 28, error message = 'No space left on device', ...".
    const std::string marker = "error message = '";
    const size_t at = text.find(marker);
    if (at != std::string::npos) {
        const size_t end = text.find('\'', at + marker.size());
        if (end != std::string::npos) return text.substr(at + marker.size(), end - at - marker.size());
    }
    return text.empty() ? "unknown HDF5 error" : text;
}

// ---- Attributes and growing datasets ---------------------------------------

Id StringType() {
    Id type(H5Tcopy(H5T_C_S1), H5Tclose);
    H5Tset_size(type.get(), H5T_VARIABLE);
    H5Tset_cset(type.get(), H5T_CSET_UTF8);
    return type;
}

bool WriteAttribute(hid_t object, const char* name, hid_t type, const void* value, hsize_t count) {
    if (H5Aexists(object, name) > 0) H5Adelete(object, name);
    Id space(count == 1 ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, &count, nullptr), H5Sclose);
    Id attribute(H5Acreate2(object, name, type, space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    return attribute.ok() && H5Awrite(attribute.get(), type, value) >= 0;
}
bool WriteString(hid_t object, const char* name, const std::string& value) {
    const Id type = StringType();
    const char* text = value.c_str();
    return WriteAttribute(object, name, type.get(), &text);
}

Id CreateGrowing(hid_t file, const char* name, hid_t type, int rank, const hsize_t* row, hsize_t chunkRows,
                 int deflate) {
    hsize_t dims[3] = {0, 0, 0}, maxdims[3] = {H5S_UNLIMITED, 0, 0}, chunk[3] = {chunkRows, 0, 0};
    for (int k = 1; k < rank; ++k) dims[k] = maxdims[k] = chunk[k] = row[k - 1];
    Id space(H5Screate_simple(rank, dims, maxdims), H5Sclose);
    Id properties(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    H5Pset_chunk(properties.get(), rank, chunk);
    if (deflate > 0) {
        H5Pset_shuffle(properties.get());
        H5Pset_deflate(properties.get(), static_cast<unsigned>(deflate));
    }
    // No chunk cache: every row is compressed and written by the call that
    // writes it, so a failed write is that row's and the rows before are on
    // the disk.
    Id access(H5Pcreate(H5P_DATASET_ACCESS), H5Pclose);
    H5Pset_chunk_cache(access.get(), 0, 0, 1.0);
    return Id(H5Dcreate2(file, name, type, space.get(), H5P_DEFAULT, properties.get(), access.get()), H5Dclose);
}

// Writes rows n .. n + rows - 1 of a growing dataset: extends it to n +
// rows rows. The error is taken at once: every later HDF5 call clears it.
bool AppendRows(hid_t dataset, hid_t memType, int rank, hsize_t n, hsize_t rows, const void* data, std::string* error) {
    hsize_t dims[3] = {0, 0, 0};
    {
        Id current(H5Dget_space(dataset), H5Sclose);
        H5Sget_simple_extent_dims(current.get(), dims, nullptr);
    }
    dims[0] = n + rows;
    if (H5Dset_extent(dataset, dims) < 0) {
        *error = LastError();
        return false;
    }
    Id space(H5Dget_space(dataset), H5Sclose);
    hsize_t start[3] = {n, 0, 0}, count[3] = {rows, dims[1], dims[2]};
    H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr);
    Id memory(H5Screate_simple(rank, count, nullptr), H5Sclose);
    if (H5Dwrite(dataset, memType, memory.get(), space.get(), H5P_DEFAULT, data) < 0) {
        *error = LastError();
        return false;
    }
    return true;
}

bool AppendRow(hid_t dataset, hid_t memType, int rank, hsize_t n, const void* data, std::string* error) {
    return AppendRows(dataset, memType, rank, n, 1, data, error);
}

bool SetRows(hid_t dataset, hsize_t rows) {
    hsize_t dims[3];
    Id current(H5Dget_space(dataset), H5Sclose);
    const int rank = H5Sget_simple_extent_dims(current.get(), dims, nullptr);
    if (rank < 1) return false;
    dims[0] = rows;
    return H5Dset_extent(dataset, dims) >= 0;
}

// The member `name` of compound type, or an invalid identifier.
Id MemberType(hid_t type, const char* name) {
    const int index = H5Tget_member_index(type, name);
    return index < 0 ? Id() : Id(H5Tget_member_type(type, static_cast<unsigned>(index)), H5Tclose);
}

}  // namespace ircam::record::internal
