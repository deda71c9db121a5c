// record.h - the record file: datagrams with their times and sources, as
// a host received them or the simulator sent them, to replay later.
#ifndef IRCAM_TOOLS_SIM_RECORD_H
#define IRCAM_TOOLS_SIM_RECORD_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace ircam::sim {

// "IRCAMREC", version 1, then one entry per datagram: 8-byte time in
// nanoseconds since the recording began, 4-byte IPv4 source (host order),
// 2-byte source port, 2 reserved bytes, 4-byte length, the bytes. All
// little-endian.
struct RecordEntry {
    uint64_t timeNs = 0;
    uint32_t source = 0;
    uint16_t port = 0;
    std::vector<uint8_t> data;
};

class RecordWriter {
public:
    RecordWriter() = default;
    ~RecordWriter();
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;
    bool Open(const std::string& path, std::string* error);
    bool Write(uint64_t timeNs, uint32_t source, uint16_t port, const uint8_t* data, size_t length);
    bool Close();  // false when a write or the close failed

private:
    std::FILE* file_ = nullptr;
    bool ok_ = true;
};

class RecordReader {
public:
    RecordReader() = default;
    ~RecordReader();
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;
    bool Open(const std::string& path, std::string* error);
    // Reads the next entry; false at the end or on a damaged entry (then
    // error says which).
    bool Next(RecordEntry* entry, std::string* error);

private:
    std::FILE* file_ = nullptr;
};

}  // namespace ircam::sim

#endif  // IRCAM_TOOLS_SIM_RECORD_H
