// files.cpp - files, directory search and paths over the Windows API.
#include "platform/win32/win32.h"

#include <climits>
#include <cstring>

#include "platform/system_platform.h"

namespace ircam::platform {

namespace {

class Win32File final : public File {
public:
    explicit Win32File(HANDLE handle) : handle_(handle) {}
    ~Win32File() override { Close(); }
    Win32File(const Win32File&) = delete;
    Win32File& operator=(const Win32File&) = delete;

    long long Read(void* buffer, size_t size) override {
        // ReadFile takes at most 4 GiB - 1 at a time; ask in pieces and stop
        // at the end of the file.
        auto* out = static_cast<unsigned char*>(buffer);
        size_t total = 0;
        while (total < size) {
            DWORD want = static_cast<DWORD>(size - total > kChunk ? kChunk : size - total);
            DWORD got = 0;
            if (!::ReadFile(handle_, out + total, want, &got, nullptr)) {
                return total > 0 ? static_cast<long long>(total) : -1;
            }
            if (got == 0) break;
            total += got;
        }
        return static_cast<long long>(total);
    }

    long long Write(const void* data, size_t size) override {
        const auto* in = static_cast<const unsigned char*>(data);
        size_t total = 0;
        while (total < size) {
            DWORD want = static_cast<DWORD>(size - total > kChunk ? kChunk : size - total);
            DWORD put = 0;
            if (!::WriteFile(handle_, in + total, want, &put, nullptr) || put == 0) {
                return total > 0 ? static_cast<long long>(total) : -1;
            }
            total += put;
        }
        return static_cast<long long>(total);
    }

    bool Seek(long long offset) override {
        if (offset < 0) return false;
        LARGE_INTEGER to{};
        to.QuadPart = offset;
        return ::SetFilePointerEx(handle_, to, nullptr, FILE_BEGIN) != 0;
    }

    long long Size() override {
        LARGE_INTEGER size{};
        if (!::GetFileSizeEx(handle_, &size)) return -1;
        return static_cast<long long>(size.QuadPart);
    }

    bool Close() override {
        if (handle_ == INVALID_HANDLE_VALUE) return true;
        BOOL closed = ::CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        return closed != 0;
    }

private:
    static constexpr size_t kChunk = 1u << 30;
    HANDLE handle_;
};

// A function of this file: its address lies in the module that holds the backend.
void InThisModule() {}

}  // namespace

std::unique_ptr<File> System::OpenFile(const std::string& path, FileMode mode) {
    DWORD access = 0, share = 0, disposition = 0;
    switch (mode) {
        case FileMode::Read:
            access = GENERIC_READ;
            share = FILE_SHARE_READ;
            disposition = OPEN_EXISTING;
            break;
        case FileMode::WriteExisting:
            access = GENERIC_WRITE;
            share = FILE_SHARE_WRITE;
            disposition = OPEN_EXISTING;
            break;
        case FileMode::CreateTruncate:
            access = GENERIC_WRITE;
            share = FILE_SHARE_READ;
            disposition = CREATE_ALWAYS;
            break;
    }
    // A folder cannot be opened without FILE_FLAG_BACKUP_SEMANTICS, so only
    // files come back.
    HANDLE handle = ::CreateFileA(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<Win32File>(handle);
}

bool System::FileExists(const std::string& path) {
    DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool System::FindFiles(const std::string& directory, const std::string& pattern,
               const std::function<void(const char* name)>& found) {
    std::string query = directory.empty() ? pattern : directory + '\\' + pattern;
    WIN32_FIND_DATAA entry{};
    HANDLE search = ::FindFirstFileA(query.c_str(), &entry);
    // No match in a folder that exists is a listing that found nothing.
    if (search == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
    // The search is closed on every way out, found() throwing included.
    struct Closer {
        HANDLE handle;
        ~Closer() { ::FindClose(handle); }
    } closer{search};
    do {
        // The folder's own entries, as the POSIX search leaves them out.
        if (std::strcmp(entry.cFileName, ".") == 0 || std::strcmp(entry.cFileName, "..") == 0) continue;
        found(entry.cFileName);
    } while (::FindNextFileA(search, &entry));
    return ::GetLastError() == ERROR_NO_MORE_FILES;
}

std::string System::CurrentDirectory() {
    char buffer[MAX_PATH];
    DWORD length = ::GetCurrentDirectoryA(sizeof buffer, buffer);
    // 0: failed; more than the buffer: the path does not fit, and a cut one would name another folder.
    if (length == 0 || length >= sizeof buffer) return std::string();
    return std::string(buffer, length);
}

std::string System::ModulePath() {
    // The module that holds InThisModule is the library's own file (or
    // the program, when the backend is linked into one). The handle is the
    // one DllMain receives; asking by address works at any time, also in
    // the static constructors that run before DllMain, and neither loads a
    // library nor takes a reference.
    HMODULE module = nullptr;
    if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCSTR>(&InThisModule), &module)) {
        return std::string();
    }
    char buffer[MAX_PATH];
    DWORD length = ::GetModuleFileNameA(module, buffer, sizeof buffer);
    if (length == 0 || length >= sizeof buffer) return std::string();  // failed, or cut short
    return std::string(buffer, length);
}

void System::PinLibrary() {
    // A pinned module stays loaded until the process ends, whatever
    // FreeLibrary the host calls: the module of InThisModule is the DLL
    // (or the program that linked the code statically).
    HMODULE module = nullptr;
    ::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                         reinterpret_cast<LPCSTR>(&InThisModule), &module);
}

}  // namespace ircam::platform
