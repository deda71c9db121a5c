// file_link.h - CFileLink, a singly linked list of full file names.
#ifndef IRCAM_CALIBRATION_FILE_LINK_H
#define IRCAM_CALIBRATION_FILE_LINK_H

#include <cstddef>
#include <cstdint>

#include "base/private.h"

namespace ircam {

class CFileLink {
public:
    static constexpr size_t kNameSize = 260;  // a name with its terminator

    CFileLink() = default;
    virtual ~CFileLink();
    CFileLink(const CFileLink&) = delete;
    CFileLink& operator=(const CFileLink&) = delete;

    // Appends name; returns the new count, or -1 when no node could be
    // allocated or the name does not fit (at most 259 characters): the
    // list is then unchanged.
    int32_t Add(const char* name);
    // Frees every node.
    void Clear();
    // True when some name begins with prefix (byte by byte, case-sensitive).
    bool Contains(const char* prefix) const;
    int32_t Count() const { return count_; }

private:
    struct Node {
        char Name[kNameSize];
        Node* Next;
    };
    int32_t count_ = 0;
    Node* tail_ = nullptr;
    Node* head_ = nullptr;
};

}  // namespace ircam

#endif
