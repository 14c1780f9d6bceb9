/*
 * Loads the client certificate, its private key and the CA chain from files named in the settings
 * into mbedTLS structures, and turns a failure into text for the user. load() empties the object,
 * picks the certificate path out of the configured list, parses it, has loadKey() open the key,
 * and last reads the CA file. loadKey() tries a remembered password first and then asks through
 * askCertificatePassword(), which posts an event and blocks its thread until an answer or a
 * cancel. The parsed structures belong to the object, while the passwords are shared by the whole
 * process.
 */
#include "serverlink/SSLCredentials.h"

#include <mbedtls/error.h>
#include <mbedtls/platform_util.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include <wx/log.h>
#include <wx/strconv.h>

#include "core/Application.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/RequestPayloads.h"
#include "core/SyncReply.h"
#include "core/Translation.h"

namespace {
// Certificate path -> the last password that opened the key in it; for the process's life.
struct PasswordCache {
    // Held just for a lookup or a store, not while a key is parsed or the user is asked, so one
    // open prompt does not block other connections.
    std::mutex mutex;
    std::unordered_map<std::string, std::string> passwords;
};

// Each kind has its own cache, so a password typed for one is not tried for the other. The statics
// are built on first use, which the language makes safe between threads.
PasswordCache& cacheFor(SSLCredentials::Kind kind)
{
    static PasswordCache tcp, skyloom;
    return kind == SSLCredentials::Kind::Tcp ? tcp : skyloom;
}

// Overwrites the characters before clearing, since clear() alone does not promise to erase them.
void wipe(wxString& text)
{
    for (auto it = text.begin(); it != text.end(); ++it)
        *it = wxUniChar(0);
    text.clear();
}

// mbedTLS codes are negative: the sign is written by hand and the magnitude padded to four digits,
// so -8576 gives "-0x2180".
wxString hex(int code)
{
    return wxString::Format("-0x%04x", static_cast<unsigned>(std::abs(code)));
}
}

SSLCredentials::SSLCredentials()
{
    // Initialised here so that release() can free all three even if load() is never called.
    mbedtls_x509_crt_init(&ownChain);
    mbedtls_pk_init(&key);
    mbedtls_x509_crt_init(&caCerts);
}

SSLCredentials::~SSLCredentials()
{
    release();
}

// Frees and initialises again, so the object can be loaded anew. The addresses given out by
// clientChain(), clientKey() and caChain() stay the same but their contents go, so no TLS session
// may still be using them.
void SSLCredentials::release()
{
    mbedtls_pk_free(&key);
    mbedtls_x509_crt_free(&ownChain);
    mbedtls_x509_crt_free(&caCerts);
    mbedtls_x509_crt_init(&ownChain);
    mbedtls_pk_init(&key);
    mbedtls_x509_crt_init(&caCerts);
    ownCertLoaded = false;
}

wxString SSLCredentials::errorText(int code)
{
    char text[255] = {};
    mbedtls_strerror(code, text, sizeof(text));
    return wxString::FromUTF8(text);
}

wxString SSLCredentials::selectAppropriateSSLClientCert(const wxString& clientCerts, Kind kind, const wxString& host,
                                                        int port)
{
    if (kind == Kind::Tcp) {
        // For host "nas" and port 7575 the key is "NAS:7575|". The search runs on an upper-cased
        // copy, but the path is cut from the original and keeps its case.
        const wxString key = wxString::Format("%s:%u|", host, static_cast<unsigned>(port)).Upper();
        const wxString upper = clientCerts.Upper();
        size_t from = 0;
        for (;;) {
            const size_t at = upper.find(key, from);
            if (at == wxString::npos)
                break;
            // A match inside a longer host name does not count: in
            // "mynas:7575|/b.pem,nas:7575|/a.pem" the hit at 2 follows a "y" and is skipped, the
            // one at 18 follows a comma and gives "/a.pem".
            if (at == 0 || upper[at - 1] == ',') {
                const size_t start = at + key.length();
                const size_t end = clientCerts.find(',', start);
                return clientCerts.substr(start, end == wxString::npos ? wxString::npos : end - start);
            }
            from = at + key.length();
        }
    }
    // The default is the first entry without a "|". "nas:7575|/a.pem,/b.pem" gives "/b.pem" for
    // another host; with "nas:7575|/a.pem" alone, start moves to 16, past the length of 15, and
    // the result is empty.
    size_t start = 0;
    while (start <= clientCerts.length()) {
        size_t end = clientCerts.find(',', start);
        if (end == wxString::npos)
            end = clientCerts.length();
        const wxString entry = clientCerts.substr(start, end - start);
        if (entry.find('|') == wxString::npos)
            return entry;
        start = end + 1;
    }
    return wxString();
}

// After an error, what was parsed so far stays until the next load() or release(). A CA failure
// can leave hasClientCertificate() true, so callers must go by the returned text.
wxString SSLCredentials::load(Application* app, Kind kind, const wxString& host, int port,
                              const std::atomic<bool>& cancelled)
{
    // The parse calls append to a chain, so without this a second load would keep the old
    // certificates too.
    release();
    const bool tcp = kind == Kind::Tcp;
    // Without an application both settings read as empty, and the load ends at the missing CA file
    // below.
    const wxString clientCerts = app ? app->configReadString("/General/SSLClientCert", "") : wxString();
    if (!clientCerts.empty()) {
        // A client certificate is optional, but once the setting has a value, finding no entry for
        // this server is an error and not a connection without a certificate.
        const wxString path = selectAppropriateSSLClientCert(clientCerts, kind, host, port);
        if (path.empty())
            return wxString::Format("Invalid SSLClientCert path %s", clientCerts);
        wxLogMessage("Using ClientSSLCert at %s", path);
        int rc = mbedtls_x509_crt_parse_file(&ownChain, path.utf8_str());
        // A positive result counts certificates in the file that could not be parsed, so a file
        // read only in part is refused as well.
        if (rc != 0) {
            return tcp ? wxString::Format("Error %s loading client certificate when connecting to %s:%d, %s", hex(rc),
                                          host, port, errorText(rc))
                       : wxString::Format("Error %s loading client certificate when connecting via Skyloom, %s",
                                          hex(rc), errorText(rc));
        }
        // The key is read from the same file as the certificate; the flag is set only when both
        // have loaded.
        const wxString error = loadKey(app, kind, path, host, port, cancelled);
        if (!error.empty())
            return error;
        ownCertLoaded = true;
    }
    const wxString caFile = app ? app->configReadString("/General/SSLCAFile", "") : wxString();
    // The CA file is required whether or not there is a client certificate.
    if (caFile.empty()) {
        return tcp ? wxString::Format("You must specify the SSLCAFile in the settings when connecting to %s:%d. In the "
                                      "client right click USB Servers->Advanced Settings->Certificate Authority File",
                                      host, port)
                   : wxString("You must specify the SSLCAFile in the settings when connecting via Skyloom. In the "
                              "client right click USB Servers->Advanced Settings->Certificate Authority File");
    }
    int rc = mbedtls_x509_crt_parse_file(&caCerts, caFile.utf8_str());
    if (rc != 0) {
        return tcp ? wxString::Format("Error %s loading CA certificate when connecting to %s:%d, %s. Double-check the "
                                      "setting USB Servers->Advanced Settings->Certificate Authority File",
                                      hex(rc), host, port, errorText(rc))
                   : wxString::Format("Error %s loading CA certificate when connecting via Skyloom, %s. Double-check "
                                      "the setting USB Servers->Advanced Settings->Certificate Authority File",
                                      hex(rc), errorText(rc));
    }
    return wxString();
}

// Each pass parses the key file with the password at hand: first the cached one or none, then each
// answer from the user. Success, cancel, a fourth refusal after three prompts, or an unrelated
// error ends the loop.
wxString SSLCredentials::loadKey(Application*, Kind kind, const wxString& path, const wxString& host, int port,
                                 const std::atomic<bool>& cancelled)
{
    const std::string file = path.utf8_str().data();
    PasswordCache& cache = cacheFor(kind);
    char password[64] = {};
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        auto it = cache.passwords.find(file);
        // A cached password must leave room for the terminating zero, so 63 bytes is the longest
        // copied.
        if (it != cache.passwords.end() && it->second.size() < sizeof(password))
            std::memcpy(password, it->second.data(), it->second.size());
    }
    wxString error;
    for (int prompts = 0;;) {
        // The parser needs an empty context, and an earlier attempt may have left something in
        // this one.
        mbedtls_pk_free(&key);
        mbedtls_pk_init(&key);
        // An empty password is passed as null, meaning none was given, so an empty answer from the
        // user uses up a prompt like a wrong one.
        const int rc = mbedtls_pk_parse_keyfile(&key, file.c_str(), password[0] ? password : nullptr);
        if (rc == 0) {
            if (password[0]) {
                std::lock_guard<std::mutex> lock(cache.mutex);
                std::string& cached = cache.passwords[file];
                // The old bytes are cleared first, because assign() may move to new storage and
                // leave them behind.
                mbedtls_platform_zeroize(&cached[0], cached.size());
                cached.assign(password);
            }
            break;
        }
        // Only a missing or wrong password is worth another try; an unreadable or damaged file
        // would fail again the same way.
        if (rc == MBEDTLS_ERR_PK_PASSWORD_MISMATCH || rc == MBEDTLS_ERR_PK_PASSWORD_REQUIRED) {
            const bool wrong = rc == MBEDTLS_ERR_PK_PASSWORD_MISMATCH;
            if (wrong)
                wxLogMessage("Invalid password for Client Certificate %s", path);
            else
                wxLogMessage("Password is required for Client Certificate %s", path);
            // Checked before asking, so the third answer is still tried: with nothing cached,
            // three wrong answers mean four parses.
            if (prompts == 3) {
                error = wrong ? wxString::Format("Error: Password incorrect for client certificate %s", path)
                              : wxString::Format("Error, password required for certificate %s, but none provided", path);
                break;
            }
            if (!askCertificatePassword(password, cancelled)) {
                error = wxString::Format("Error, password required for certificate %s, but none provided", path);
                break;
            }
            ++prompts;
            continue;
        }
        error = kind == Kind::Tcp
                    ? wxString::Format("Error %s loading client certificate privatekey (%s) connecting to %s:%d, %s",
                                       hex(rc), path, host, port, errorText(rc))
                    : wxString::Format("Error %s loading client certificate privatekey (%s) connecting via Skyloom, %s",
                                       hex(rc), path, errorText(rc));
        break;
    }
    // Every way out of the loop passes here, so the local copy is wiped on failure too.
    mbedtls_platform_zeroize(password, sizeof(password));
    return error;
}

// True means only that the wait ended without a cancel; the buffer may still be empty, and
// loadKey() then tries again without a password.
bool askCertificatePassword(char (&buffer)[64], const std::atomic<bool>& cancelled)
{
    mbedtls_platform_zeroize(buffer, sizeof(buffer));
    ReplyWaiter waiter;
    postEvent(EVT_GET_PASSWORD, GetPasswordPayload(translate("GET_SSL_PASSWORD"), waiter.handle()));
    wxString answer;
    // Waited in slices: a connection closed meanwhile must not wait for the user.
    ReplyWaiter::Result result;
    while ((result = waiter.wait(std::chrono::milliseconds(200), answer)) == ReplyWaiter::Result::TimedOut) {
        if (cancelled.load())
            return false;
    }
    if (result == ReplyWaiter::Result::Answered) {
        wxCharBuffer bytes = answer.mb_str(*wxConvCurrent);
        const size_t length = bytes.length();
        // An answer of 64 bytes or more is dropped and not cut short, since a shortened password
        // would only be a wrong one. The data is null when the conversion fails.
        if (bytes.data() && length < sizeof(buffer))
            std::memcpy(buffer, bytes.data(), length);
        if (bytes.data())
            mbedtls_platform_zeroize(bytes.data(), length);
    }
    wipe(answer);
    waiter.wipe();
    return true;
}

wxString SSLCredentials::certificateInfo(const mbedtls_x509_crt* certificate)
{
    if (!certificate)
        return wxString();
    char text[1024] = {};
    // The result is the length written, or negative on failure, which includes details too long
    // for the buffer.
    const int n = mbedtls_x509_crt_info(text, sizeof(text), "", certificate);
    if (n < 0)
        return wxString::Format("Error %d getting peer certificate details", n);
    // The library puts each field on its own line; blanks in place of the breaks make it one line.
    for (int i = 0; i < n && i < int(sizeof(text)); ++i)
        if (text[i] == '\t' || text[i] == '\n' || text[i] == '\r')
            text[i] = ' ';
    return wxString::FromUTF8(text);
}
