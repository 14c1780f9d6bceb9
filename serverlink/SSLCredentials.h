#pragma once
// The certificates of one TLS set-up: the CA chain the server must chain to, and the
// client certificate chosen for the server with its private key. A password-protected key
// is opened with the password cached for its file, or with one asked from the user through
// the main thread (three prompts at most). Passwords stay in memory only and are wiped
// from every buffer this code fills once the key is open.

#include <atomic>

#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include <wx/string.h>

class Application;

class SSLCredentials {
public:
    // The two kinds of transport keep separate password caches and word their errors apart.
    enum class Kind { Tcp, Skyloom };

    SSLCredentials();
    ~SSLCredentials();
    SSLCredentials(const SSLCredentials&) = delete;
    SSLCredentials& operator=(const SSLCredentials&) = delete;

    // Loads everything; empty on success, else the error text. A prompt in progress ends
    // early (as a cancel) once cancelled becomes true.
    wxString load(Application* application, Kind kind, const wxString& host, int port,
                  const std::atomic<bool>& cancelled);
    void release();

    bool hasClientCertificate() const { return ownCertLoaded; }
    mbedtls_x509_crt* clientChain() { return &ownChain; }
    mbedtls_pk_context* clientKey() { return &key; }
    mbedtls_x509_crt* caChain() { return &caCerts; }

    // The certificate path for host:port in an "/General/SSLClientCert" value ("" when
    // none): a "host:port|path" entry (case-insensitive, at the list's start or after a
    // comma), else the first entry without "|". Skyloom always takes the default entry.
    static wxString selectAppropriateSSLClientCert(const wxString& clientCerts, Kind kind, const wxString& host,
                                                   int port);
    // The library's description of a code (at most 254 characters).
    static wxString errorText(int code);
    // A peer certificate's details on one line ("" without one).
    static wxString certificateInfo(const mbedtls_x509_crt* certificate);

private:
    wxString loadKey(Application* application, Kind kind, const wxString& path, const wxString& host, int port,
                     const std::atomic<bool>& cancelled);

    mbedtls_x509_crt ownChain;
    mbedtls_pk_context key;
    mbedtls_x509_crt caCerts;
    bool ownCertLoaded = false;
};

// Asks the user for the key password through the main thread and waits for the answer;
// never call it on the main thread. The answer lands in buffer (64 bytes, zero-terminated)
// when it fits, else the buffer stays empty. Returns false when cancelled meanwhile.
bool askCertificatePassword(char (&buffer)[64], const std::atomic<bool>& cancelled);
