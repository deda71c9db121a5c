// memory_files.h - files in memory for the fuzz targets that read and write
// calibration files, so that an input costs no system call and no copy of
// the megabytes that every input shares.
//
// LayeredBytes is the content of one file: layers laid over zeros, each a
// run of bytes that it refers to (shared, never copied: the tables every
// file holds), that it owns (what was written) or one repeated value, plus
// single bytes laid on top of everything. Reading and comparing walk the
// few pieces that show, so a file of 2.6 MB that differs from another in a
// few fields costs only those fields to build. The memory it owns is kept
// and reused when it is cleared: an input then allocates no more than it
// frees, so that libFuzzer does not run its leak scan (over megabytes of
// tables) after it. It moves (swap) but does not copy.
//
// MemoryFiles is a platform over the system's backend whose files (open,
// exists) are such contents, kept by path, with the POSIX backend's
// behaviour: reads from the position up to the end, writes that extend the
// file (zeros in a gap), seeks anywhere at or after 0, a read on a file
// open for writing and a write on one open for reading fail. The fuzz
// targets install the test fake over it, so that the library reaches its
// files as it always does: through platform::Os().
#ifndef IRCAM_TESTS_FUZZ_MEMORY_FILES_H
#define IRCAM_TESTS_FUZZ_MEMORY_FILES_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/forwarding_platform.h"

namespace ircam::fuzz {

class LayeredBytes {
public:
    LayeredBytes() = default;
    LayeredBytes(const LayeredBytes&) = delete;
    LayeredBytes& operator=(const LayeredBytes&) = delete;
    LayeredBytes(LayeredBytes&&) = default;
    LayeredBytes& operator=(LayeredBytes&&) = default;

    long long Size() const { return size_; }
    // Empty, as a file just created.
    void Clear();
    // Cut (what lay beyond goes) or grown with value.
    void Resize(long long size, uint8_t value);
    // bytes must outlive this content (or the next Clear).
    void PutShared(long long at, const uint8_t* bytes, long long n);
    void Put(long long at, const void* bytes, long long n);  // copied
    void Fill(long long at, long long n, uint8_t value);
    // One byte on top; cheaper than Put for many scattered bytes.
    void PutByte(long long at, uint8_t value);

    // Bytes from at up to at + n or the end, whichever is first; the count.
    long long Read(long long at, void* out, long long n) const;
    template <typename T>
    T Get(long long at) const {
        T value{};
        Read(at, &value, sizeof value);
        return value;
    }
    // True when bytes [at, at + n) exist and equal bytes.
    bool Equals(long long at, const void* bytes, long long n) const;
    // True when both hold the same bytes.
    bool operator==(const LayeredBytes& other) const;

private:
    struct Layer {
        long long at;
        long long length;
        const uint8_t* bytes;  // null: value repeated
        uint8_t value;
    };
    struct Single {
        long long at;
        uint8_t value;
    };
    // A run of the content: bytes, or value repeated when bytes is null.
    struct Piece {
        long long at;
        long long length;
        const uint8_t* bytes;
        uint8_t value;
    };
    void AddLayer(Layer layer);
    void Pieces(long long at, long long end, std::vector<Piece>* out) const;
    void LayerPieces(long long at, long long end, int below, std::vector<Piece>* out) const;
    void EraseSingles(long long from, long long to);
    void SortSingles() const;

    long long size_ = 0;
    std::vector<Layer> layers_;
    std::vector<std::vector<uint8_t>> owned_;  // the first ownedUsed_ hold layers' bytes
    size_t ownedUsed_ = 0;
    mutable std::vector<Single> singles_;  // the single bytes on top, in the order written
    mutable bool singlesSorted_ = true;    // by offset, one per offset (the last written)
    mutable std::vector<Piece> runs_, pieces_, theirs_;
};

class MemoryFiles final : public platform::ForwardingPlatform {
public:
    MemoryFiles();
    // The content at path, created empty when there is none.
    LayeredBytes& File(const std::string& path);
    void Remove(const std::string& path);
    // The folder CurrentDirectory gives (not on disk).
    static const char* Folder() { return "/memory"; }

    std::unique_ptr<platform::File> OpenFile(const std::string& path, platform::FileMode mode) override;
    bool FileExists(const std::string& path) override;
    std::string CurrentDirectory() override { return Folder(); }

private:
    std::map<std::string, std::shared_ptr<LayeredBytes>> files_;
};

}  // namespace ircam::fuzz

#endif
