/*
 * Plays the server in a TLS session over a socket that is already connected, and creates the
 * certificates such tests use. The constructor loads the files and prepares the session, noting
 * success in one flag; handshake() must then succeed before data is read or written. Calls block,
 * so a test usually runs them on a separate thread from the client. The destructor releases the
 * session and closes the socket.
 */
#pragma once
// The server side of a TLS session on a connected socket, in-process with mbed TLS, for
// tests and the benchmark: certificates from make_tls_certs.sh, blocking I/O on its own
// thread. Independent of the client's TLS code (own configuration, own context).

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

// Runs make_tls_certs.sh once per process into a fresh directory; returns it.
inline const std::string& testCertificateDir()
{
    // A function-local static is initialised once even when threads race for it, so the script
    // runs a single time per process.
    static const std::string dir = [] {
        char tmpl[] = "/tmp/qxcerts.XXXXXX";
        std::string d = ::mkdtemp(tmpl) ? tmpl : "/tmp/qxcerts";
        const std::string script = std::string(QX_TEST_SUPPORT_DIR) + "/make_tls_certs.sh";
        // An empty path is the sign of failure that callers test for.
        if (std::system((script + " " + d).c_str()) != 0)
            d.clear();
        // atexit takes a plain function, so the lambda cannot capture anything and reaches the
        // path through this static. When the script failed it is empty and nothing is removed.
        static std::string made;
        made = d;
        std::atexit([] {
            if (!made.empty())
                (void)std::system(("rm -rf '" + made + "'").c_str());
        });
        return d;
    }();
    return dir;
}

class TlsServerPeer {
public:
    // fd is owned. requireClientCert: the client must present a certificate from ca.pem.
    TlsServerPeer(int fd, const std::string& certDir, bool requireClientCert = false,
                  const std::string& certName = "server")
    {
        // Every structure is initialised before anything can fail, because the destructor frees
        // them all even after an early return.
        mbedtls_net_init(&net);
        net.fd = fd;
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_config_init(&conf);
        mbedtls_x509_crt_init(&cert);
        mbedtls_x509_crt_init(&ca);
        mbedtls_pk_init(&key);
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        // The chain stops at the first step that fails, leaving the flag false.
        ok = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0
             && mbedtls_x509_crt_parse_file(&cert, (certDir + "/" + certName + ".pem").c_str()) == 0
             && mbedtls_pk_parse_keyfile(&key, (certDir + "/" + certName + ".key").c_str(), nullptr) == 0
             && mbedtls_x509_crt_parse_file(&ca, (certDir + "/ca.pem").c_str()) == 0
             && mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                            MBEDTLS_SSL_PRESET_DEFAULT) == 0;
        if (!ok)
            return;
        mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
        mbedtls_ssl_conf_ca_chain(&conf, &ca, nullptr);
        mbedtls_ssl_conf_authmode(&conf, requireClientCert ? MBEDTLS_SSL_VERIFY_REQUIRED : MBEDTLS_SSL_VERIFY_NONE);
        ok = mbedtls_ssl_conf_own_cert(&conf, &cert, &key) == 0 && mbedtls_ssl_setup(&ssl, &conf) == 0;
        mbedtls_ssl_set_bio(&ssl, &net, mbedtls_net_send, mbedtls_net_recv, nullptr);
    }
    ~TlsServerPeer()
    {
        // The session goes first, since it refers to the configuration, which in turn refers to
        // the certificates, key and random generator.
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
        mbedtls_x509_crt_free(&cert);
        mbedtls_x509_crt_free(&ca);
        mbedtls_pk_free(&key);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
        // Closes the descriptor that was passed to the constructor.
        mbedtls_net_free(&net);
    }
    // The structures point at one another inside this object, and the descriptor has one owner, so
    // a copy would share both.
    TlsServerPeer(const TlsServerPeer&) = delete;
    TlsServerPeer& operator=(const TlsServerPeer&) = delete;

    // 0 or the library's code.
    int handshake()
    {
        // A failed setup is reported here, as the constructor has no result of its own.
        if (!ok)
            return -1;
        int rc;
        while ((rc = mbedtls_ssl_handshake(&ssl)) == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
        }
        return rc;
    }
    // Count, 0 at the end of the stream, negative on error.
    int read(void* buffer, size_t length)
    {
        int rc = mbedtls_ssl_read(&ssl, static_cast<unsigned char*>(buffer), length);
        // The peer's close notification is an orderly end, so it is turned into 0 and read loops
        // can stop on any result that is not positive.
        return rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY ? 0 : rc;
    }
    bool writeAll(const void* buffer, size_t length)
    {
        const auto* p = static_cast<const unsigned char*>(buffer);
        while (length > 0) {
            // One call may take only part of the data. If it takes 16384 of 40000 bytes, the loop
            // goes on with the remaining 23616.
            int rc = mbedtls_ssl_write(&ssl, p, length);
            if (rc <= 0)
                return false;
            p += rc;
            length -= size_t(rc);
        }
        return true;
    }
    // The subject of the client's certificate ("" when none).
    std::string clientSubject()
    {
        const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(&ssl);
        if (!peer)
            return std::string();
        char text[256] = {};
        mbedtls_x509_dn_gets(text, sizeof(text), &peer->subject);
        return text;
    }
    std::string cipherSuite() { return mbedtls_ssl_get_ciphersuite(&ssl); }
    // Ends traffic in both directions, which wakes a thread blocked on the socket. The descriptor
    // stays open until the destructor closes it.
    void shutdownSocket() { ::shutdown(net.fd, SHUT_RDWR); }

private:
    bool ok = false;
    mbedtls_net_context net;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt cert, ca;
    mbedtls_pk_context key;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
};
