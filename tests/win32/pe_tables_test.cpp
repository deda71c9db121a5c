// The tables of ircam.dll as the Windows loader reads them: a 32-bit x86
// DLL that exports exactly the library's functions under their plain names
// (cdecl: no leading underscore, no @N) and imports only system DLLs, none
// of the compiler's runtime DLLs.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "support/export_names.h"

namespace {

// The DLL's file and its headers, with reads at relative virtual addresses.
class PeImage {
public:
    // Leaves nt_ null when the file cannot be read, is too short, or lacks either signature. An
    // unreadable file gives an empty bytes_, so the first At call already returns null.
    explicit PeImage(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        const auto* dos = At<IMAGE_DOS_HEADER>(0);
        if (dos == nullptr || dos->e_magic != IMAGE_DOS_SIGNATURE) return;
        // e_lfanew is signed; a negative value becomes a huge size_t here, which At rejects as
        // past the end.
        nt_ = At<IMAGE_NT_HEADERS32>(static_cast<size_t>(dos->e_lfanew));
        if (nt_ == nullptr || nt_->Signature != IMAGE_NT_SIGNATURE) {
            nt_ = nullptr;
            return;
        }
        // The section table follows the optional header, whose length comes from the file header
        // and not from sizeof. With e_lfanew 128 and an optional header of 224 bytes, the table
        // starts at 128 + 24 + 224 = 376.
        const size_t sectionsAt = static_cast<size_t>(dos->e_lfanew) + offsetof(IMAGE_NT_HEADERS32, OptionalHeader) +
                                  nt_->FileHeader.SizeOfOptionalHeader;
        for (int i = 0; i < nt_->FileHeader.NumberOfSections; ++i) {
            const auto* section = At<IMAGE_SECTION_HEADER>(sectionsAt + i * sizeof(IMAGE_SECTION_HEADER));
            if (section != nullptr) sections_.push_back(*section);
        }
    }

    const IMAGE_NT_HEADERS32* Headers() const { return nt_; }

    template <typename T>
    const T* AtRva(DWORD rva) const {
        for (const IMAGE_SECTION_HEADER& s : sections_) {
            // The two sizes differ because raw data is padded to the file alignment, while the
            // virtual size may include zero-filled memory that has no bytes in the file.
            const DWORD size = std::max(s.Misc.VirtualSize, s.SizeOfRawData);
            if (rva >= s.VirtualAddress && rva < s.VirtualAddress + size) {
                // Turns an address in memory into a file offset: with VirtualAddress 0x2000 and
                // PointerToRawData 0x600, rva 0x2010 is read at 0x610.
                return At<T>(static_cast<size_t>(rva - s.VirtualAddress) + s.PointerToRawData);
            }
        }
        return nullptr;
    }

    std::string TextAt(DWORD rva) const {
        const char* text = AtRva<char>(rva);
        if (text == nullptr) return std::string();
        // Limits the search for the terminator to the bytes left in the file, so an unterminated
        // string ends at the end of the buffer.
        const size_t room = bytes_.size() - static_cast<size_t>(text - bytes_.data());
        return std::string(text, strnlen(text, room));
    }

    // Dereferences nt_, so call it only after Headers() has proved non-null.
    const IMAGE_DATA_DIRECTORY& Directory(int index) const { return nt_->OptionalHeader.DataDirectory[index]; }

private:
    template <typename T>
    const T* At(size_t offset) const {
        // Comparing offset first keeps the unsigned subtraction from wrapping. The check covers
        // one T, not an array that starts there.
        if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) return nullptr;
        return reinterpret_cast<const T*>(bytes_.data() + offset);
    }

    // nt_ points into this buffer, so its contents must stay in place once the constructor has set
    // nt_.
    std::vector<char> bytes_;
    const IMAGE_NT_HEADERS32* nt_ = nullptr;
    std::vector<IMAGE_SECTION_HEADER> sections_;
};

std::string Lower(std::string text) {
    // Taking unsigned char keeps bytes above 127 from reaching tolower as negative values, which
    // it does not accept.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

class PeTables : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests use Headers() and
    // Directory() without checking again.
    void SetUp() override { ASSERT_NE(image.Headers(), nullptr) << IRCAM_LIBRARY_PATH << " is no PE image"; }
    PeImage image{IRCAM_LIBRARY_PATH};
};

TEST_F(PeTables, IsA32BitX86Dll) {
    EXPECT_EQ(IMAGE_FILE_MACHINE_I386, image.Headers()->FileHeader.Machine);
    EXPECT_NE(0, image.Headers()->FileHeader.Characteristics & IMAGE_FILE_DLL);
    EXPECT_EQ(IMAGE_NT_OPTIONAL_HDR32_MAGIC, image.Headers()->OptionalHeader.Magic);
}

TEST_F(PeTables, ExportsExactlyTheLibraryFunctionsByPlainName) {
    const IMAGE_DATA_DIRECTORY& directory = image.Directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
    const auto* exports = image.AtRva<IMAGE_EXPORT_DIRECTORY>(directory.VirtualAddress);
    ASSERT_NE(exports, nullptr);
    EXPECT_EQ("ircam.dll", Lower(image.TextAt(exports->Name)));
    // Every function has a name: nothing is exported by ordinal alone.
    EXPECT_EQ(exports->NumberOfFunctions, exports->NumberOfNames);
    const auto* names = image.AtRva<DWORD>(exports->AddressOfNames);
    ASSERT_NE(names, nullptr);
    std::set<std::string> exported;
    // Each entry of the name table is itself an RVA, so it needs a second lookup to reach the
    // text.
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) exported.insert(image.TextAt(names[i]));
    // Comparing whole sets catches missing and additional names alike; a decorated name such as
    // _Name@8 would count as a different one.
    EXPECT_EQ(ircam::test::kExportedNames, exported);
}

TEST_F(PeTables, ImportsOnlySystemDlls) {
    const std::set<std::string> system = {"kernel32.dll", "user32.dll", "ws2_32.dll", "msvcrt.dll",
                                          "advapi32.dll", "ntdll.dll"};
    const IMAGE_DATA_DIRECTORY& directory = image.Directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    const auto* descriptor = image.AtRva<IMAGE_IMPORT_DESCRIPTOR>(directory.VirtualAddress);
    ASSERT_NE(descriptor, nullptr);
    std::set<std::string> imported;
    // The import table carries no count; a descriptor with a zero Name ends it. Lowercasing lets
    // KERNEL32.dll match the list above.
    for (; descriptor->Name != 0; ++descriptor) imported.insert(Lower(image.TextAt(descriptor->Name)));
    for (const std::string& dll : imported) {
        EXPECT_EQ(1u, system.count(dll)) << dll << " is not a system DLL";
    }
    // The three the library's work needs.
    for (const char* needed : {"kernel32.dll", "user32.dll", "ws2_32.dll"}) {
        EXPECT_EQ(1u, imported.count(needed)) << needed;
    }
}

}  // namespace
