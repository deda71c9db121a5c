// fuzz_support.cpp - the scratch folder of the fuzz targets.
#include "fuzz_support.h"

#include <filesystem>

namespace ircam::fuzz {

namespace {

// Creates a uniquely named temporary folder when constructed and removes it with its contents when
// destroyed. ScratchFolder keeps one instance in a function-local static, so the first call makes
// the folder; an abort, as in FUZZ_CHECK, skips the removal.
struct Scratch {
    std::string path;
    Scratch() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ircam-fuzz-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy.
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        path = buffer.data();
    }
    ~Scratch() {
        std::error_code error;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, error);
        std::filesystem::remove_all(path, error);
    }
};

}  // namespace

const std::string& ScratchFolder() {
    static Scratch scratch;
    return scratch.path;
}

}  // namespace ircam::fuzz
