#pragma once
// The file helpers of administration scripts. A server's script runs with the client's
// rights (root), so it reaches only files the user picked in this run's own file dialogs:
// reading needs a path chosen to open, writing and deleting a path chosen to save.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace serveradmin {

class PickedFiles {
public:
    void pickedForOpen(const std::string& path) { openPaths.insert(path); }
    void pickedForSave(const std::string& path) { savePaths.insert(path); }
    bool mayRead(const std::string& path) const { return openPaths.count(path) != 0; }
    bool mayWrite(const std::string& path) const { return savePaths.count(path) != 0; }
    bool mayStat(const std::string& path) const { return mayRead(path) || mayWrite(path); }

private:
    std::set<std::string> openPaths;
    std::set<std::string> savePaths;
};

// Bytes between two progress calls of fileDataText.
constexpr size_t kFileDataProgressStep = 655350;
// Largest file fileDataText reads: five text bytes per file byte must stay well inside the
// script's string limit.
constexpr uint64_t kMaxFileDataBytes = uint64_t(100) << 20;

// The file's full size; false when it cannot be determined.
bool regularFileSize(const std::string& path, uint64_t& size);
// "\\x%02x" per byte. progress(i, n) runs at every byte index that is a multiple of
// kFileDataProgressStep. Returns false (text empty) when the file cannot be read whole.
bool fileDataText(const std::string& path, std::string& text,
                  const std::function<void(uint64_t index, uint64_t total)>& progress);
// Hex decoding as old servers expect it: pairs of digits, '0'-'9' and lower-case letters,
// any other character taken as c - 87; a final unpaired digit is ignored.
std::string decodeAdminHex(const std::string& hex);
// Appends the decoded bytes, creating the file; false when it cannot be opened or written.
bool appendHexToFile(const std::string& path, const std::string& hex);
// True when no regular file is left at the path (a directory is left alone).
bool deleteRegularFile(const std::string& path);

} // namespace serveradmin
