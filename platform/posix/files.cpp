// files.cpp - files, directory search and paths over POSIX calls.
#include "platform/system_platform.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace ircam::platform {

namespace {

class PosixFile final : public File {
public:
    explicit PosixFile(int fd) : fd_(fd) {}
    ~PosixFile() override { Close(); }
    PosixFile(const PosixFile&) = delete;
    PosixFile& operator=(const PosixFile&) = delete;

    long long Read(void* buffer, size_t size) override {
        // One logical read: loop over short reads of the system call, as
        // ReadFile delivers the whole request unless the file ends.
        auto* out = static_cast<unsigned char*>(buffer);
        size_t total = 0;
        while (total < size) {
            ssize_t n = ::read(fd_, out + total, size - total);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return total > 0 ? static_cast<long long>(total) : -1;
            if (n == 0) break;
            total += static_cast<size_t>(n);
        }
        return static_cast<long long>(total);
    }

    long long Write(const void* data, size_t size) override {
        const auto* in = static_cast<const unsigned char*>(data);
        size_t total = 0;
        while (total < size) {
            ssize_t n = ::write(fd_, in + total, size - total);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return total > 0 ? static_cast<long long>(total) : -1;
            total += static_cast<size_t>(n);
        }
        return static_cast<long long>(total);
    }

    bool Seek(long long offset) override {
        return offset >= 0 && ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) == offset;
    }

    long long Size() override {
        struct stat info{};
        if (::fstat(fd_, &info) != 0) return -1;
        return static_cast<long long>(info.st_size);
    }

    bool Close() override {
        if (fd_ < 0) return true;
        int result = ::close(fd_);
        fd_ = -1;
        return result == 0;
    }

private:
    int fd_;
};

// A function of this file: its address lies in the module that holds the backend.
void InThisModule() {}

}  // namespace

std::unique_ptr<File> System::OpenFile(const std::string& path, FileMode mode) {
    int flags = O_CLOEXEC;
    switch (mode) {
        case FileMode::Read: flags |= O_RDONLY; break;
        case FileMode::WriteExisting: flags |= O_WRONLY; break;
        case FileMode::CreateTruncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    }
    int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) return nullptr;
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    // An allocation that fails here must not leave the descriptor open.
    try {
        return std::make_unique<PosixFile>(fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
}

bool System::FileExists(const std::string& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool System::FindFiles(const std::string& directory, const std::string& pattern,
               const std::function<void(const char* name)>& found) {
    DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
    if (dir == nullptr) return false;  // no descriptor left, no permission, gone
    // The search is closed on every way out, found() throwing included.
    std::unique_ptr<DIR, int (*)(DIR*)> search(dir, ::closedir);
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        if (::fnmatch(pattern.c_str(), entry->d_name, FNM_CASEFOLD | FNM_PERIOD) == 0) {
            found(entry->d_name);
        }
    }
    return errno == 0;  // readdir ends with errno set only on an error
}

std::string System::CurrentDirectory() {
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer) == nullptr) return std::string();
    return buffer;
}

std::string System::ModulePath() {
    // The address of InThisModule lies in the library (or the program)
    // that contains the backend, which is the library's own file.
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&InThisModule), &info) == 0 || info.dli_fname == nullptr) {
        return std::string();
    }
    char resolved[PATH_MAX];
    if (::realpath(info.dli_fname, resolved) == nullptr) return info.dli_fname;
    return resolved;
}

void System::PinLibrary() {
    // A shared object marked no-delete stays mapped after its last dlclose.
    // The object is the one InThisModule lies in (the library, or the
    // program that linked the code statically); the reference taken here
    // is never given back.
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&InThisModule), &info) == 0 || info.dli_fname == nullptr) return;
    ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace ircam::platform
