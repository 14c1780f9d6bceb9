// The firmware dialogue of a dongle: this client accepts no firmware file, so the chosen
// file is read and refused; nothing is ever sent to the dongle.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "kvmip/link/Dongle.h"
#include "kvmip/link/DongleFirmwarePrompt.h"

namespace {
std::atomic<DongleFirmwarePrompt*> firmwarePrompt {nullptr};
}

void Dongle::setFirmwarePrompt(DongleFirmwarePrompt* prompt)
{
    firmwarePrompt = prompt;
}

void Dongle::updateFirmware(const wxString& pattern)
{
    DongleFirmwarePrompt* prompt = firmwarePrompt.load();
    wxString path;
    if (!prompt || !prompt->chooseFirmwareFile(pattern, path))
        return;
    if (path.EndsWith("_initial.cab")) {
        prompt->showFirmwareMessage(wxString::Format("%s is not a firmware update file.", path));
        return;
    }
    // Non-blocking, so that a FIFO chosen by mistake cannot hold the window.
    const int fd = ::open(path.fn_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        prompt->showFirmwareMessage(wxString::Format("Error %d opening %s", errno, path));
        return;
    }
    struct stat info {};
    int readError = ::fstat(fd, &info) == 0 ? 0 : errno;
    const size_t length = readError ? 0 : static_cast<size_t>(info.st_size);
    // A file far larger than any firmware image is refused unread.
    bool tooLarge = length > kMaxFirmwareFileBytes;
    size_t got = 0;
    if (!readError && !tooLarge) {
        std::vector<uint8_t> buffer(length + 1024);
        while (got < length) {
            const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                readError = n < 0 ? errno : 0;
                break;
            }
            got += static_cast<size_t>(n);
        }
    }
    ::close(fd);
    if (!tooLarge && (got < length || readError))
        prompt->showFirmwareMessage(wxString::Format("Error %d reading firmware file %s.", readError, path));
    else
        prompt->showFirmwareMessage(wxString::Format("%s is an invalid firmware file (not signed by Quorvex).", path));
}
