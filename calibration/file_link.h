// file_link.h - CFileLink, a singly linked list of full file names.
#ifndef IRCAM_CALIBRATION_FILE_LINK_H
#define IRCAM_CALIBRATION_FILE_LINK_H

#include <cstdint>

namespace ircam {

class CFileLink {
public:
    CFileLink() = default;
    virtual ~CFileLink();
    CFileLink(const CFileLink&) = delete;
    CFileLink& operator=(const CFileLink&) = delete;

    int32_t Add(const char* name);
    void Clear();
    bool Contains(const char* prefix) const;
    int32_t Count() const { return count_; }

private:
    struct Node {
        char Name[260];
        Node* Next;
    };
    int32_t count_ = 0;
    Node* tail_ = nullptr;
    Node* head_ = nullptr;
};

}  // namespace ircam

#endif
