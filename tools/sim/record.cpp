// record.cpp - the record file's writer and reader.
#include "record.h"

#include <cerrno>
#include <cstring>

namespace ircam::sim {

namespace {
// Writes and reads the record file through stdio: a 16-byte header, then entries of a 20-byte head
// followed by the datagram. Put and Get fix the byte order, so the file does not depend on the
// machine. The writer remembers any failure until Close, while the reader checks the header in
// Open and each entry in Next. Open comes first on both sides.
constexpr char kMagic[8] = {'I', 'R', 'C', 'A', 'M', 'R', 'E', 'C'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kMaxEntryBytes = 65536;

// Lowest byte first: 1000 in 4 bytes becomes e8 03 00 00.
void Put(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) out.push_back(static_cast<uint8_t>((v >> (8 * k)) & 0xFF));
}
uint64_t Get(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int k = 0; k < bytes; ++k) v |= static_cast<uint64_t>(p[k]) << (8 * k);
    return v;
}
}  // namespace

RecordWriter::~RecordWriter() { Close(); }

// Closes a file still open from before, and starts with a fresh result.
bool RecordWriter::Open(const std::string& path, std::string* error) {
    Close();
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
        *error = "cannot create record file " + path + ": " + std::strerror(errno);
        return false;
    }
    ok_ = true;
    std::vector<uint8_t> header(kMagic, kMagic + 8);
    Put(header, kVersion, 4);
    // Fills the header up to 16 bytes; the reader does not look at these four.
    Put(header, 0, 4);
    ok_ = std::fwrite(header.data(), 1, header.size(), file_) == header.size();
    return ok_;
}

bool RecordWriter::Write(uint64_t timeNs, uint32_t source, uint16_t port, const uint8_t* data,
                         size_t length) {
    if (!file_) return false;
    std::vector<uint8_t> head;
    head.reserve(20);
    Put(head, timeNs, 8);
    Put(head, source, 4);
    Put(head, port, 2);
    Put(head, 0, 2);
    Put(head, length, 4);
    bool ok = std::fwrite(head.data(), 1, head.size(), file_) == head.size() &&
              (length == 0 || std::fwrite(data, 1, length, file_) == length);
    // One failed write keeps ok_ false for good, even if later ones succeed.
    ok_ = ok_ && ok;
    return ok;
}

bool RecordWriter::Close() {
    // A repeated call returns the earlier result again, so the destructor can follow an explicit
    // Close.
    if (!file_) return ok_;
    bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    ok_ = ok_ && closed;
    return ok_;
}

RecordReader::~RecordReader() {
    if (file_) std::fclose(file_);
}

bool RecordReader::Open(const std::string& path, std::string* error) {
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_) {
        *error = "cannot open record file " + path + ": " + std::strerror(errno);
        return false;
    }
    uint8_t header[16];
    if (std::fread(header, 1, sizeof header, file_) != sizeof header ||
        std::memcmp(header, kMagic, 8) != 0) {
        *error = path + " is not a record file (no IRCAMREC header)";
        return false;
    }
    if (Get(header + 8, 4) != kVersion) {
        *error = path + ": record file version " + std::to_string(Get(header + 8, 4)) +
                 " is not supported";
        return false;
    }
    return true;
}

// Use the entry only after true: a failure may leave it partly overwritten.
bool RecordReader::Next(RecordEntry* entry, std::string* error) {
    error->clear();
    if (!file_) return false;
    uint8_t head[20];
    size_t got = std::fread(head, 1, sizeof head, file_);
    // Nothing left at an entry boundary is the regular end, so error stays empty.
    if (got == 0) return false;
    if (got != sizeof head) {
        *error = "record file ends inside an entry header";
        return false;
    }
    entry->timeNs = Get(head, 8);
    entry->source = static_cast<uint32_t>(Get(head + 8, 4));
    entry->port = static_cast<uint16_t>(Get(head + 12, 2));
    uint64_t length = Get(head + 16, 4);
    // Checked before the resize, so a damaged length cannot ask for gigabytes.
    if (length > kMaxEntryBytes) {
        *error = "record entry of " + std::to_string(length) + " bytes is longer than a datagram";
        return false;
    }
    entry->data.resize(static_cast<size_t>(length));
    if (length && std::fread(entry->data.data(), 1, entry->data.size(), file_) != entry->data.size()) {
        *error = "record file ends inside a datagram";
        return false;
    }
    return true;
}

}  // namespace ircam::sim
