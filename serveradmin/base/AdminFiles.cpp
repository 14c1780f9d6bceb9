/*
 * Measures, reads, appends to and deletes regular files for administration scripts. File content
 * travels as text: reading produces escaped hex, and appending takes plain hex pairs. Whether a
 * path may be used is not checked here; callers ask PickedFiles first.
 */
#include "serveradmin/base/AdminFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace serveradmin {

namespace {
// Closes the descriptor on every return; a negative value means there is nothing to close.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};
}

bool regularFileSize(const std::string& path, uint64_t& size)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool fileDataText(const std::string& path, std::string& text,
                  const std::function<void(uint64_t, uint64_t)>& progress)
{
    text.clear();
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // The size is taken once, from the open descriptor. Bytes added later are ignored, and a file
    // that shrinks makes the read fail.
    const uint64_t n = static_cast<uint64_t>(st.st_size);
    if (n > kMaxFileDataBytes)
        return false;
    std::vector<uint8_t> bytes(n);
    uint64_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(f.fd, bytes.data() + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;  // never hand out bytes that were not read
        got += static_cast<uint64_t>(r);
    }
    static const char kDigits[] = "0123456789abcdef";
    text.resize(n * 5);
    char* out = text.data();
    for (uint64_t i = 0; i < n; ++i) {
        // Progress runs during the conversion, when all bytes are already in memory.
        if (i % kFileDataProgressStep == 0 && progress)
            progress(i, n);
        out[0] = '\\';
        out[1] = '\\';
        out[2] = 'x';
        out[3] = kDigits[bytes[i] >> 4];
        out[4] = kDigits[bytes[i] & 0xf];
        out += 5;
    }
    return true;
}

std::string decodeAdminHex(const std::string& hex)
{
    auto digit = [](unsigned char c) -> unsigned {
        // 'a' is 97, so 97 - 87 gives 10; "1f" becomes 1 * 16 + 15 = 31.
        return (c >= '0' && c <= '9') ? unsigned(c - '0') : unsigned(c - 87) & 0xff;
    };
    std::string out(hex.size() / 2, '\0');
    for (size_t k = 0; k < out.size(); ++k)
        out[k] = static_cast<char>(((digit(hex[2 * k]) << 4) | digit(hex[2 * k + 1])) & 0xff);
    return out;
}

bool appendHexToFile(const std::string& path, const std::string& hex)
{
    Fd f(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (f.fd < 0)
        return false;
    const std::string bytes = decodeAdminHex(hex);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::write(f.fd, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        // Bytes written before a failure stay in the file.
        if (w <= 0)
            return false;  // a full disk is not success
        done += static_cast<size_t>(w);
    }
    const int fd = f.fd;
    // Released first so the destructor does not close it again; the close is done by hand because
    // it can still report a write error.
    f.fd = -1;
    return ::close(fd) == 0;
}

bool deleteRegularFile(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return true;
    // For a symbolic link to a regular file this removes the link, not its target.
    return ::unlink(path.c_str()) == 0;
}

} // namespace serveradmin
