// memory_files.cpp - layered file contents and the platform that holds them.
#include "memory_files.h"

#include <algorithm>
#include <cstring>

namespace ircam::fuzz {

namespace {

// True when all n bytes at p are value.
bool AllAre(const uint8_t* p, long long n, uint8_t value) {
    if (n <= 0) return true;
    return p[0] == value && std::memcmp(p, p + 1, static_cast<size_t>(n - 1)) == 0;
}

}  // namespace

// Empties the content but keeps the buffers in owned_; resetting ownedUsed_ lets later Put calls
// refill them. The content is a list of layers in writing order, where a later layer hides what it
// overlaps, with the single bytes of PutByte lying on top of them all.
void LayeredBytes::Clear() {
    size_ = 0;
    layers_.clear();
    ownedUsed_ = 0;
    singles_.clear();
    singlesSorted_ = true;
}

// Drops the single bytes in [from, to). The others keep their order, so singlesSorted_ needs no
// change.
void LayeredBytes::EraseSingles(long long from, long long to) {
    singles_.erase(std::remove_if(singles_.begin(), singles_.end(),
                                  [&](const Single& b) { return b.at >= from && b.at < to; }),
                   singles_.end());
}

// Sorts by offset and keeps one byte for each, put off until a read needs it. Writes (5, 1), (3,
// 9), (5, 2) become (3, 9), (5, 2). Although const, it rewrites the list, so two threads must not
// read one object at the same time.
void LayeredBytes::SortSingles() const {
    if (singlesSorted_) return;
    // Stable: of several bytes at one offset the last written stays last, and is kept.
    std::stable_sort(singles_.begin(), singles_.end(), [](const Single& a, const Single& b) { return a.at < b.at; });
    size_t kept = 0;
    for (size_t i = 0; i < singles_.size(); ++i) {
        if (i + 1 < singles_.size() && singles_[i + 1].at == singles_[i].at) continue;
        singles_[kept++] = singles_[i];
    }
    singles_.resize(kept);
    singlesSorted_ = true;
}

// Growing adds a fill layer, and AddLayer then raises size_. Shrinking drops or trims whatever
// lies past the new end, so that growing again cannot bring old bytes back. A negative size counts
// as zero.
void LayeredBytes::Resize(long long size, uint8_t value) {
    if (size < 0) size = 0;
    if (size > size_) {
        Fill(size_, size - size_, value);
        return;
    }
    layers_.erase(std::remove_if(layers_.begin(), layers_.end(), [&](const Layer& l) { return l.at >= size; }),
                  layers_.end());
    // Runs after the erase, so every layer left starts below size and keeps at least one byte: a
    // layer at 10 of length 20, cut to size 15, keeps 5.
    for (Layer& layer : layers_) layer.length = std::min(layer.length, size - layer.at);
    EraseSingles(size, size_);
    size_ = size;
}

// Puts a layer on top and extends the content to its end. A gap between the old end and the new
// layer belongs to no layer and reads as zeros. Empty layers and negative offsets are ignored.
void LayeredBytes::AddLayer(Layer layer) {
    if (layer.length <= 0 || layer.at < 0) return;
    const long long end = layer.at + layer.length;
    // A layer it hides entirely is gone for good; so are single bytes under it.
    layers_.erase(std::remove_if(layers_.begin(), layers_.end(),
                                 [&](const Layer& old) { return old.at >= layer.at && old.at + old.length <= end; }),
                  layers_.end());
    // Pieces lays single bytes over every layer, so an older one left here would show through the
    // newer layer.
    EraseSingles(layer.at, end);
    size_ = std::max(size_, end);
    layers_.push_back(layer);
}

// Stores the pointer without copying, so the bytes must stay alive and unchanged for as long as
// the layer is in use.
void LayeredBytes::PutShared(long long at, const uint8_t* bytes, long long n) {
    AddLayer({at, n, bytes, 0});
}

void LayeredBytes::Put(long long at, const void* bytes, long long n) {
    if (n <= 0) return;
    if (ownedUsed_ == owned_.size()) owned_.emplace_back();
    // A buffer is not handed out again before Clear, since a layer may still point into it.
    std::vector<uint8_t>& owned = owned_[ownedUsed_++];
    const auto* from = static_cast<const uint8_t*>(bytes);
    owned.assign(from, from + n);
    AddLayer({at, n, owned.data(), 0});
}

void LayeredBytes::Fill(long long at, long long n, uint8_t value) { AddLayer({at, n, nullptr, value}); }

// Only appends, so many scattered byte changes cost neither a layer nor a sort each; the next call
// of Pieces sorts them.
void LayeredBytes::PutByte(long long at, uint8_t value) {
    if (at < 0) return;
    singles_.push_back({at, value});
    singlesSorted_ = false;
    size_ = std::max(size_, at + 1);
}

// [at, end) as the layers below index `below` show it (zeros where none lies).
void LayeredBytes::LayerPieces(long long at, long long end, int below, std::vector<Piece>* out) const {
    if (at >= end) return;
    // Searches from the newest layer down. The first one that overlaps supplies its part, and the
    // ends it leaves open are looked up in the layers beneath it. With layer 0 over [0, 100) and
    // layer 1 over [40, 60), the range [30, 70) gives [30, 40) from 0, [40, 60) from 1 and [60,
    // 70) from 0, in offset order and without gaps.
    for (int i = below - 1; i >= 0; --i) {
        const Layer& layer = layers_[static_cast<size_t>(i)];
        const long long lo = std::max(at, layer.at), hi = std::min(end, layer.at + layer.length);
        if (lo >= hi) continue;
        LayerPieces(at, lo, i, out);
        out->push_back({lo, hi - lo, layer.bytes != nullptr ? layer.bytes + (lo - layer.at) : nullptr, layer.value});
        LayerPieces(hi, end, i, out);
        return;
    }
    out->push_back({at, end - at, nullptr, 0});
}

// Lists [at, end), cut off at size_, as adjoining pieces in offset order. A piece with null bytes
// stands for length copies of value. Pieces can point into singles_, so a list holds only until
// the content next changes.
void LayeredBytes::Pieces(long long at, long long end, std::vector<Piece>* out) const {
    out->clear();
    end = std::min(end, size_);
    if (at >= end) return;
    SortSingles();
    runs_.clear();
    LayerPieces(at, end, static_cast<int>(layers_.size()), &runs_);
    auto single = std::lower_bound(singles_.begin(), singles_.end(), at,
                                   [](const Single& b, long long offset) { return b.at < offset; });
    for (const Piece& run : runs_) {
        long long from = run.at;
        const long long runEnd = run.at + run.length;
        // Splits the run around each single byte: [10, 20) with one at 14 becomes [10, 14), [14,
        // 15) and [15, 20). Runs and single bytes both ascend, so the iterator carries on into the
        // next run.
        for (; single != singles_.end() && single->at < runEnd; ++single) {
            const long long split = single->at;
            if (split > from)
                out->push_back({from, split - from, run.bytes != nullptr ? run.bytes + (from - run.at) : nullptr,
                                run.value});
            out->push_back({split, 1, &single->value, 0});
            from = split + 1;
        }
        if (runEnd > from)
            out->push_back({from, runEnd - from, run.bytes != nullptr ? run.bytes + (from - run.at) : nullptr,
                            run.value});
    }
}

// Returns the number of bytes copied, which falls short at the end: with 100 bytes of content,
// reading 20 at offset 90 returns 10.
long long LayeredBytes::Read(long long at, void* out, long long n) const {
    if (at < 0 || n <= 0 || at >= size_) return 0;
    Pieces(at, at + n, &pieces_);
    auto* bytes = static_cast<uint8_t*>(out);
    long long done = 0;
    for (const Piece& piece : pieces_) {
        uint8_t* to = bytes + (piece.at - at);
        if (piece.bytes != nullptr)
            std::memcpy(to, piece.bytes, static_cast<size_t>(piece.length));
        else
            std::memset(to, piece.value, static_cast<size_t>(piece.length));
        done += piece.length;
    }
    return done;
}

bool LayeredBytes::Equals(long long at, const void* bytes, long long n) const {
    // Unlike Read, a range that passes the end is a mismatch, not a shorter comparison.
    if (at < 0 || n < 0 || at + n > size_) return false;
    Pieces(at, at + n, &pieces_);
    const auto* expected = static_cast<const uint8_t*>(bytes);
    for (const Piece& piece : pieces_) {
        const uint8_t* want = expected + (piece.at - at);
        if (piece.bytes != nullptr) {
            // The same bytes (the shared tables) need no comparison.
            if (piece.bytes != want && std::memcmp(piece.bytes, want, static_cast<size_t>(piece.length)) != 0)
                return false;
        } else if (!AllAre(want, piece.length, piece.value)) {
            return false;
        }
    }
    return true;
}

// Compares what the layers show, not how they were built, so a Put of zeros equals a Fill with
// zero. Two fills are settled by comparing their values, without touching each byte.
bool LayeredBytes::operator==(const LayeredBytes& other) const {
    if (size_ != other.size_) return false;
    std::vector<Piece> mine;  // other's own lists are in use below
    Pieces(0, size_, &mine);
    for (const Piece& piece : mine) {
        if (piece.bytes != nullptr) {
            if (!other.Equals(piece.at, piece.bytes, piece.length)) return false;
            continue;
        }
        // The sizes are equal, so this range is not cut off and the runs cover the whole piece.
        other.Pieces(piece.at, piece.at + piece.length, &other.theirs_);
        for (const Piece& run : other.theirs_) {
            if (run.bytes != nullptr ? !AllAre(run.bytes, run.length, piece.value) : run.value != piece.value)
                return false;
        }
    }
    return true;
}

namespace {

// An open handle with its own position over content it shares with MemoryFiles, which therefore
// outlives a Remove of the path. A handle either reads or writes: the other call returns -1, as
// both do after Close.
class MemoryFile final : public platform::File {
public:
    MemoryFile(std::shared_ptr<LayeredBytes> content, bool writable)
        : content_(std::move(content)), writable_(writable) {}
    long long Read(void* buffer, size_t size) override {
        if (closed_ || writable_) return -1;
        const long long n = content_->Read(position_, buffer, static_cast<long long>(size));
        position_ += n;
        return n;
    }
    long long Write(const void* data, size_t size) override {
        if (closed_ || !writable_) return -1;
        content_->Put(position_, data, static_cast<long long>(size));
        position_ += static_cast<long long>(size);
        return static_cast<long long>(size);
    }
    bool Seek(long long offset) override {
        if (closed_ || offset < 0) return false;
        // May lie past the end: a read there returns 0, and a write there leaves a gap of zeros.
        position_ = offset;
        return true;
    }
    long long Size() override { return closed_ ? -1 : content_->Size(); }
    bool Close() override {
        closed_ = true;
        return true;
    }

private:
    std::shared_ptr<LayeredBytes> content_;
    bool writable_;
    bool closed_ = false;
    long long position_ = 0;
};

}  // namespace

MemoryFiles::MemoryFiles() : ForwardingPlatform(platform::SystemPlatform()) {}

// Creates empty content on first use, so merely asking for a path makes FileExists true for it.
LayeredBytes& MemoryFiles::File(const std::string& path) {
    std::shared_ptr<LayeredBytes>& content = files_[path];
    if (content == nullptr) content = std::make_shared<LayeredBytes>();
    return *content;
}

void MemoryFiles::Remove(const std::string& path) { files_.erase(path); }

// Only CreateTruncate makes a missing file; other modes return null for it. Truncating clears the
// shared content in place, so handles already open on the path see it emptied as well.
std::unique_ptr<platform::File> MemoryFiles::OpenFile(const std::string& path, platform::FileMode mode) {
    if (mode == platform::FileMode::CreateTruncate) {
        File(path).Clear();
    } else if (files_.count(path) == 0) {
        return nullptr;
    }
    return std::make_unique<MemoryFile>(files_[path], mode != platform::FileMode::Read);
}

bool MemoryFiles::FileExists(const std::string& path) { return files_.count(path) != 0; }

}  // namespace ircam::fuzz
