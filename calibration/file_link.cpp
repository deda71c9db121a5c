// file_link.cpp - the list of calibration-set file names.
#include "calibration/file_link.h"

#include <cstring>
#include <new>

namespace ircam {

CFileLink::~CFileLink() { Clear(); }

int32_t CFileLink::Add(const char* name) {
    if (name == nullptr) return -1;
    const size_t length = strnlen(name, kNameSize);
    if (length >= kNameSize) return -1;  // a longer name is not cut into a different one
    Node* node = new (std::nothrow) Node;
    if (node == nullptr) return -1;
    std::memcpy(node->Name, name, length + 1);
    node->Next = nullptr;
    if (count_ == 0) {
        head_ = node;
    } else {
        tail_->Next = node;
    }
    tail_ = node;
    return ++count_;
}

void CFileLink::Clear() {
    Node* node = head_;
    while (node != nullptr) {
        Node* next = node->Next;
        delete node;
        node = next;
    }
    count_ = 0;
    head_ = nullptr;
    tail_ = nullptr;
}

bool CFileLink::Contains(const char* prefix) const {
    if (prefix == nullptr) return false;
    const size_t length = std::strlen(prefix);
    for (const Node* node = head_; node != nullptr; node = node->Next) {
        // strncmp stops at the name's terminator, so a shorter name never matches.
        if (std::strncmp(node->Name, prefix, length) == 0) return true;
    }
    return false;
}

}  // namespace ircam
