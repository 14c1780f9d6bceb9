/*
 * Helpers that convert between text, numbers and raw bytes, and that read the user's identity and
 * the virtual USB controller's status from the system. They keep no state between calls. The
 * number parsing is lenient and goes through leadingNumber, which takes the digits it finds and
 * ignores what follows; text that cannot be used mostly leads to a default, 0, false or an empty
 * result that the caller has to check for.
 */
#include "core/Utilities.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/Application.h"
#include "core/Globals.h"
#include "core/KernelPaths.h"

namespace {
const char kBase58Alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Optional blanks and sign, then digits as far as they go; nothing convertible gives 0.
long leadingNumber(const wxString& text, bool* any = nullptr)
{
    const std::string s(text.utf8_str());
    const char* begin = s.c_str();
    char* end = nullptr;
    // "12ab" gives 12. "ab" gives 0 with any set to false, which tells it apart from a real "0".
    long v = std::strtol(begin, &end, 10);
    if (any)
        *any = end != begin;
    return v;
}
}

wxString getClientIdentity(Application& app)
{
    // The sources are tried in a fixed order: the configured id, the Android constant, the user
    // who called sudo, then the account of the real user id.
    wxString id = app.configReadString("/General/ClientId", "");
    id.Trim().Trim(false);
    if (!id.empty())
        return id;
    if (globals::android)
        return "android";
    // Under sudo the real user id is usually root's, so the calling user is taken from the
    // environment. No full name is looked up, hence the login appears twice, as in "user (user)".
    const char* sudoUser = std::getenv("SUDO_USER");
    if (sudoUser && *sudoUser) {
        const wxString user = wxString::FromUTF8(sudoUser);
        return user + " (" + user + ")";
    }
    wxString name, login;
    std::vector<char> buf(16384);
    passwd pw {};
    passwd* result = nullptr;
    // getpwuid_r also returns 0 when there is no such account, and only result tells the
    // difference. The strings in pw point into buf, so they are copied while it lives.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result) {
        const char* gecos = pw.pw_gecos ? pw.pw_gecos : "";
        // The full name is the part of this field before the first comma: "Full Name,Room 5" gives
        // "Full Name".
        name = wxString::FromUTF8(std::string(gecos, std::strcspn(gecos, ",")));
        login = wxString::FromUTF8(pw.pw_name ? pw.pw_name : "");
    }
    return name + " (" + login + ")";
}

void splitHostPort(const wxString& input, wxString& host, int32_t& port, int32_t defaultPort)
{
    wxString text = input;
    text.Trim().Trim(false);
    host = text;
    port = defaultPort;
    auto readPort = [&](const wxString& digits) {
        bool any = false;
        long v = leadingNumber(digits, &any);
        port = any ? static_cast<int32_t>(v) : defaultPort;
    };
    // With a bracketed IPv6 address only a colon after the bracket starts a port: "[::1]:80" gives
    // host "[::1]" and port 80, while "[::1]" keeps the default port. The brackets stay in host.
    if (text.Find(']') != wxNOT_FOUND) {
        const int lastColon = text.Find(':', true);
        const int firstBracket = text.Find(']');
        if (lastColon != wxNOT_FOUND && lastColon > firstBracket) {
            host = text.Left(lastColon);
            readPort(text.Mid(lastColon + 1));
        }
        return;
    }
    // Two or more colons without a bracket mean a bare IPv6 address such as "fe80::1", which stays
    // whole as the host. "host:" has no digits and gets the default port.
    if (text.Freq(':') == 1) {
        const int colon = text.Find(':');
        host = text.Left(colon);
        readPort(text.Mid(colon + 1));
    }
}

wxString formatHostPort(const wxString& host, int32_t port)
{
    // Without brackets the port could not be told from the last group of an IPv6 address; "::1"
    // with port 80 becomes "[::1]:80", which splitHostPort can take apart again.
    if (host.Find(':') != wxNOT_FOUND && !host.StartsWith("["))
        return wxString::Format("[%s]:%d", host, port);
    return wxString::Format("%s:%d", host, port);
}

bool isSkyloomAddress(const wxString& text)
{
    const size_t len = text.length();
    return len >= 21 && len <= 29 && text.Find(':') == wxNOT_FOUND && text.Find('.') == wxNOT_FOUND
        && text.Freq('-') == 1;
}

bool base58Encode(const uint8_t* data, std::size_t size, char* out, std::size_t outSize, std::size_t* needed)
{
    // Leading zero bytes add nothing to the number, so they are counted apart and written as one
    // "1" each. The bytes 00 01 become "12".
    std::size_t zeros = 0;
    while (zeros < size && data[zeros] == 0)
        ++zeros;
    // Digits of the number, least significant first; log(256)/log(58) < 1.37.
    std::vector<uint8_t> digits;
    digits.reserve((size - zeros) * 138 / 100 + 1);
    for (std::size_t i = zeros; i < size; ++i) {
        // Each step multiplies the number so far by 256 and adds the next byte. For the bytes 01
        // 00 the digits go from {1} to {24, 4}, since 256 = 4 * 58 + 24, and the text is "5R".
        unsigned carry = data[i];
        for (uint8_t& d : digits) {
            carry += static_cast<unsigned>(d) << 8;
            d = static_cast<uint8_t>(carry % 58);
            carry /= 58;
        }
        while (carry) {
            digits.push_back(static_cast<uint8_t>(carry % 58));
            carry /= 58;
        }
    }
    // The size includes the terminating null and is reported even when the call then returns
    // false, so a call with a null out asks for the size needed.
    const std::size_t total = zeros + digits.size() + 1;
    if (needed)
        *needed = total;
    if (!out || outSize < total)
        return false;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < zeros; ++i)
        out[pos++] = '1';
    for (auto it = digits.rbegin(); it != digits.rend(); ++it)
        out[pos++] = kBase58Alphabet[*it];
    out[pos] = '\0';
    return true;
}

bool base58Decode(uint8_t* out, std::size_t* size, const char* text, std::size_t length)
{
    if (!out || !size)
        return false;
    // On entry *size is the capacity of out; on success it becomes the decoded length. When false
    // is returned, neither out nor *size has been changed.
    const std::size_t n = *size;
    std::size_t ones = 0;
    while (ones < length && text[ones] == '1')
        ++ones;
    // The number, big-endian, built in the caller's buffer from the right.
    std::vector<uint8_t> number(n, 0);
    std::size_t used = 0;  // significant bytes so far
    for (std::size_t i = ones; i < length; ++i) {
        // strchr also finds the string's own terminator, so a null character has to be ruled out
        // before the search.
        const char* hit = static_cast<unsigned char>(text[i]) < 0x80 && text[i] != '\0'
            ? std::strchr(kBase58Alphabet, text[i]) : nullptr;
        if (!hit)
            return false;
        unsigned carry = static_cast<unsigned>(hit - kBase58Alphabet);
        for (std::size_t k = 0; k < used; ++k) {
            uint8_t& b = number[n - 1 - k];
            carry += static_cast<unsigned>(b) * 58;
            b = static_cast<uint8_t>(carry & 0xFF);
            carry >>= 8;
        }
        while (carry) {
            // The number needs more bytes than the caller's buffer has.
            if (used == n)
                return false;
            number[n - 1 - used++] = static_cast<uint8_t>(carry & 0xFF);
            carry >>= 8;
        }
    }
    // All n bytes are copied and the number stands at the right end. Decoding "12" into 4 bytes
    // gives 00 00 00 01 and a *size of 2, so the result is the last two bytes, 00 01.
    std::memcpy(out, number.data(), n);
    *size = ones + used;
    return true;
}

bool compareVersions(const wxString& a, const wxString& b)
{
    // Takes the numbers before the first dot, after it and after the last dot: "5.10.2" gives 5,
    // 10 and 2. A text without a dot fills all three parts with its one number.
    auto split = [](const wxString& v, int32_t parts[3]) {
        const int first = v.Find('.');
        const int last = v.Find('.', true);
        if (first == wxNOT_FOUND) {
            parts[0] = parts[1] = parts[2] = static_cast<int32_t>(leadingNumber(v));
            return;
        }
        parts[0] = static_cast<int32_t>(leadingNumber(v.Left(first)));
        parts[1] = static_cast<int32_t>(leadingNumber(first == last ? v.Mid(first + 1) : v.Mid(first + 1, last - first - 1)));
        parts[2] = static_cast<int32_t>(leadingNumber(v.Mid(last + 1)));
    };
    int32_t pa[3], pb[3];
    split(a, pa);
    split(b, pb);
    for (int i = 0; i < 3; ++i) {
        // The first differing part decides, compared as a number, so "5.9.1" comes before
        // "5.10.0". Equal versions give false, which keeps this a strict "older than".
        if (pa[i] != pb[i])
            return pa[i] < pb[i];
    }
    return false;
}

std::string toStdString(const wxString& text, const wxMBConv& conv)
{
    const wxScopedCharBuffer buf = text.mb_str(conv);
    if (!buf.data())
        return std::string();
    // The length is passed along so that null characters inside the text are kept.
    return std::string(buf.data(), buf.length());
}

wxString formatSocketAddress(const sockaddr* address, socklen_t length)
{
    if (!address)
        return wxString();
    char text[INET6_ADDRSTRLEN] = {};
    // The length is checked before the cast so that a short address is not read past its end.
    // Other families give an empty text.
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)))
            return wxString::FromAscii(text);
    } else if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text)))
            return wxString::FromAscii(text);
    }
    return wxString();
}

bool isAllZero16(const uint8_t* id)
{
    for (int i = 0; i < 16; ++i) {
        if (id[i])
            return false;
    }
    return true;
}

uint8_t readVhciPortStatus(const wxString& devicePath)
{
    // Pieces 4 and 6 (from 1) of the path: the controller instance and the root port's bus id.
    std::vector<std::string> pieces;
    std::stringstream in(std::string(devicePath.utf8_str()));
    std::string piece;
    while (std::getline(in, piece, '/'))
        pieces.push_back(piece);
    // A leading slash makes the first piece empty: "/devices/platform/vhci_hcd.0/usb3/3-1" has
    // "vhci_hcd.0" as piece 4 and "3-1" as piece 6.
    if (pieces.size() < 6)
        return 0;
    const std::string& instance = pieces[3];
    const std::string& busId = pieces[5];
    // The instance goes into a sysfs path: accept controller names only,
    // "vhci_hcd" or "vhci_hcd.<number>".
    std::string number = "0";
    if (instance != "vhci_hcd") {
        const std::string prefix = "vhci_hcd.";
        if (instance.size() <= prefix.size() || instance.size() > prefix.size() + 4
            || instance.compare(0, prefix.size(), prefix) != 0)
            return 0;
        number = instance.substr(prefix.size());
        if (number.find_first_not_of("0123456789") != std::string::npos)
            return 0;
    }
    if (busId.empty())
        return 0;
    // Current kernels keep every controller's status under the first one ("status",
    // "status.1", ...); older ones have one "status" per controller directory.
    std::vector<std::string> candidates;
    // For "vhci_hcd.1" this tries "status.1" under the first controller, then "status" in the
    // controller's own directory.
    if (number == "0")
        candidates.push_back("/sys/devices/platform/vhci_hcd.0/status");
    else
        candidates.push_back("/sys/devices/platform/vhci_hcd.0/status." + number);
    candidates.push_back("/sys/devices/platform/" + instance + "/status");
    for (const std::string& path : candidates) {
        std::ifstream file(kernelPath(path));
        if (!file)
            continue;
        std::string line;
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::vector<std::string> f;
            std::string word;
            while (fields >> word)
                f.push_back(word);
            // The last field is the bus id of the attached device; "3-1" must not match "3-10".
            if (f.size() < 2 || f.back() != busId)
                continue;
            bool any = false;
            long port = leadingNumber(wxString::FromUTF8(f[1]), &any);
            // The second field is the port number. One is added so that 0 can mean "not found":
            // "0003" gives 4.
            return any ? static_cast<uint8_t>(port + 1) : 0;
        }
        // The first file that opens decides; the other candidate is not tried when the bus id is
        // missing from it.
        return 0;
    }
    return 0;
}

bool parseBoolSetting(const wxString& text, bool def)
{
    wxString t = text;
    t.Trim(true).Trim(false);
    if (t.CmpNoCase("true") == 0)
        return true;
    if (t.CmpNoCase("false") == 0)
        return false;
    // The whole text has to be a number: "2" is true and "0" is false, but "2x" gives def, as does
    // an empty text.
    long value = 0;
    if (!t.empty() && t.ToLong(&value))
        return value != 0;
    return def;
}
