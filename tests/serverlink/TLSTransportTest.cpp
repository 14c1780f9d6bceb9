// TLS transport against real peers: `openssl s_server` for handshakes, verification and
// client certificates; an in-process mbed TLS server for full-duplex and close behaviour.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <thread>

#include <wx/app.h>

#include "core/EventBus.h"
#include "core/Events.h"
#include "core/RequestPayloads.h"
#include "serverlink/TLSTransport.h"
#include "tests/support/LoopbackPair.h"
#include "tests/support/MemorySettingsApplication.h"
#include "tests/support/OpenSslServer.h"
#include "tests/support/TlsServerPeer.h"
#include "tests/support/WxTestEnvironment.h"

// Readable failures.
inline void PrintTo(const wxString& text, std::ostream* os)
{
    *os << '"' << text.utf8_string() << '"';
}

namespace {
// The first call in the process makes the certificates; later ones return the same directory. The
// string is empty when they could not be made, which SetUp checks.
const std::string& certs()
{
    return testCertificateDir();
}
std::string cert(const std::string& name)
{
    return certs() + "/" + name;
}

// Returns the bytes unchanged, so a newline at the end of a password file would count as part of
// the password. A file that cannot be opened gives an empty string.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Answers the key-password prompts on the main thread from a script; counts them.
class PasswordAnswerer : public wxEvtHandler {
public:
    explicit PasswordAnswerer(std::deque<wxString> script) : answers(std::move(script))
    {
        // Requests arrive as thread events on the application object, so they are handled only
        // while the main thread pumps events. The destructor must unbind with the same arguments,
        // or the application would keep calling a destroyed object.
        wxTheApp->Bind(wxEVT_THREAD, &PasswordAnswerer::handle, this, EVT_GET_PASSWORD);
    }
    ~PasswordAnswerer() override { wxTheApp->Unbind(wxEVT_THREAD, &PasswordAnswerer::handle, this, EVT_GET_PASSWORD); }
    // Takes one scripted answer per prompt. Once the script is used up the answer is an empty
    // string, so each request still gets a reply and the prompt count keeps rising.
    void handle(wxThreadEvent& event)
    {
        auto request = payloadOf<GetPasswordPayload>(event);
        ++prompts;
        prompt = request->prompt;
        wxString answer;
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        request->reply.answer(answer);
    }
    int prompts = 0;
    wxString prompt;

private:
    std::deque<wxString> answers;
};

// Each test gets a new fixture, and with it empty settings apart from the CA file. Tests that need
// client certificates or another CA file set them before connecting.
class TLSTransportTest : public WxLoopTest {
protected:
    void SetUp() override
    {
        WxLoopTest::SetUp();
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs with paths
        // built on an empty directory.
        ASSERT_FALSE(certs().empty()) << "certificates could not be made";
        app.set("/General/SSLCAFile", cert("ca.pem"));
    }
    // Connects on a worker thread while the main thread answers prompts; the error text.
    wxString connect(TLSTransport& t)
    {
        // connect() may ask for a key password, and that request is handled on this thread.
        // Calling it here directly would leave nobody to answer, so it runs on a worker.
        auto result = std::async(std::launch::async, [&t] { return t.connect(); });
        // A zero wait only polls the future, which lets the loop go on dispatching events until
        // the worker is done.
        pumpUntil([&] { return result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; },
                  std::chrono::seconds(30));
        return result.get();
    }
    // Transports are given a pointer to this object. As a fixture member it outlives the
    // transports local to a test body.
    MemorySettingsApplication app;
};
}

// Checks the selection rule alone, with no connection. The setting is a comma-separated list of
// "host:port|path" entries and bare paths, where a bare path serves as the default.
TEST_F(TLSTransportTest, ClientCertificateSelection)
{
    struct Case {
        const char* setting;
        const char* host;
        int port;
        SSLCredentials::Kind kind;
        const char* path;
    };
    const auto tcp = SSLCredentials::Kind::Tcp;
    // For a.example:7574 the first row expects /x.pem, and host case does not matter. Port 7575 or
    // the Skyloom kind falls back to /def.pem. The xa.example rows make sure that an entry is not
    // matched by the tail of a longer host name, and the row starting with /def.pem that a
    // specific entry wins even after the default. With neither match nor default the result is
    // empty.
    const Case cases[] = {
        {"a.example:7574|/x.pem,/def.pem", "a.example", 7574, tcp, "/x.pem"},
        {"a.example:7574|/x.pem,/def.pem", "A.EXAMPLE", 7574, tcp, "/x.pem"},
        {"a.example:7574|/x.pem,/def.pem", "a.example", 7575, tcp, "/def.pem"},
        {"a.example:7574|/x.pem,/def.pem", "a.example", 7574, SSLCredentials::Kind::Skyloom, "/def.pem"},
        {"xa.example:7574|/y.pem", "a.example", 7574, tcp, ""},
        {"xa.example:7574|/y.pem,a.example:7574|/z.pem", "a.example", 7574, tcp, "/z.pem"},
        {"/def.pem,b:1|/b.pem", "b", 1, tcp, "/b.pem"},
        {"b:1|/b.pem", "c", 1, tcp, ""},
        {"/only.pem", "anything", 9, tcp, "/only.pem"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SSLCredentials::selectAppropriateSSLClientCert(c.setting, c.kind, c.host, c.port), c.path)
            << c.setting << " for " << c.host << ":" << c.port;
    }
}

TEST_F(TLSTransportTest, SetupErrorTexts)
{
    // Presents a certificate that ca.pem does not vouch for, which the second case depends on. The
    // port is part of the expected texts, so the server must exist before they are built.
    OpenSslServer stranger(certs(), "stranger");
    const wxString where = wxString::Format("127.0.0.1:%d", stranger.port);
    struct Case {
        std::string caFile;
        std::string clientCerts;
        wxString expected;
    };
    // The rows cover no CA file, a peer that fails verification, a CA file that does not exist,
    // and a client certificate list with no entry for this server. The last error quotes the whole
    // setting, since no single path was chosen.
    const Case cases[] = {
        {"", "",
         "You must specify the SSLCAFile in the settings when connecting to " + where +
             ". In the client right click USB Servers->Advanced Settings->Certificate Authority File"},
        {cert("ca.pem"), "",
         "Error -0x2700 during SSL handshake when connecting to " + where +
             ", X509 - Certificate verification failed, e.g. CRL, CA or signature check failed"},
        {cert("missing.pem"), "",
         "Error -0x3e00 loading CA certificate when connecting to " + where +
             ", PK - Read/write of file failed. Double-check the setting USB Servers->Advanced "
             "Settings->Certificate Authority File"},
        {cert("ca.pem"), "elsewhere:1|/x.pem", "Invalid SSLClientCert path elsewhere:1|/x.pem"},
    };
    for (const auto& c : cases) {
        app.set("/General/SSLCAFile", c.caFile);
        app.set("/General/SSLClientCert", c.clientCerts);
        TLSTransport t(-1, &app, "127.0.0.1", stranger.port);
        LogCapture log;
        EXPECT_EQ(connect(t), c.expected);
        EXPECT_TRUE(t.isClosed());
        // Closing and freeing must also work after a connect that failed, at whatever stage it
        // stopped.
        t.close();
        t.freeSSL();
    }
}

TEST_F(TLSTransportTest, VerifiedSessionCarriesDataAndDescribesThePeer)
{
    OpenSslServer server(certs());
    TLSTransport t(-1, &app, "127.0.0.1", server.port);
    ASSERT_EQ(connect(t), "");
    EXPECT_FALSE(t.isClosed());
    const wxString info = t.getPeerCertificateInfo();
    EXPECT_NE(info.find("qx-test-server"), wxString::npos) << info;
    // The description must stay on one line without tabs.
    EXPECT_EQ(info.find('\n'), wxString::npos);
    EXPECT_EQ(info.find('\t'), wxString::npos);
    EXPECT_NE(t.getCipherSuite(), "");
    const char text[] = "hello over tls\n";
    // The array holds 16 bytes with its terminator, so 15 are sent and 15 must be reported back.
    EXPECT_EQ(t.sendSSL(text, sizeof(text) - 1), int(sizeof(text) - 1));
    EXPECT_TRUE(server.waitOutput("hello over tls"));
    t.close();
    t.freeSSL();
    // The peer's description goes away with the session.
    EXPECT_EQ(t.getPeerCertificateInfo(), "");
}

TEST_F(TLSTransportTest, ClientCertificateIsChosenPerServer)
{
    OpenSslServer first(certs(), "server", true);
    OpenSslServer second(certs(), "server", true);
    // Only the first server's port has its own entry, so it should receive client2.pem, while the
    // second falls back to the bare path client.pem. Both servers demand a certificate and print
    // its subject, which shows what was really sent.
    app.set("/General/SSLClientCert",
            wxString::Format("127.0.0.1:%d|%s,%s", first.port, cert("client2.pem"), cert("client.pem")));
    LogCapture log;
    for (auto* server : {&first, &second}) {
        TLSTransport t(-1, &app, "127.0.0.1", server->port);
        ASSERT_EQ(connect(t), "");
        t.close();
        t.freeSSL();
    }
    EXPECT_TRUE(first.waitOutput("CN = qx-client-two")) << first.output();
    EXPECT_TRUE(second.waitOutput("CN = qx-client-one")) << second.output();
    // The lines were logged on the worker thread and reach the capture only when the main thread
    // flushes them.
    pumpPending();
    EXPECT_TRUE(log.contains("Using ClientSSLCert at " + cert("client2.pem")));
    EXPECT_TRUE(log.contains("Using ClientSSLCert at " + cert("client.pem")));
}

TEST_F(TLSTransportTest, EncryptedKeyPromptsAtMostThreeTimesAndCachesTheAnswer)
{
    const wxString right = readFile(cert("client-enc.password"));
    // At 64 characters this answer is expected to be turned down as unusable. It counts as a
    // prompt but gives no "Invalid password" line.
    const wxString tooLong(wxString('x', 64));
    // The cache is per file: each case uses its own copy of the key file.
    int copies = 0;
    wxString path;
    struct Case {
        std::deque<wxString> answers;
        const char* error;  // "" = connects, else the text with %s for the path
        int prompts;
        int required;  // "Password is required" lines
        int invalid;   // "Invalid password" lines
    };
    // "Password is required" is expected once at the start and again after each empty or overlong
    // answer; "Invalid password" after each wrong one. Three empty answers thus give 1 + 3 = 4
    // required lines, two overlong ones 1 + 2 = 3, and a, b, c give 1 required and 3 invalid. No
    // row goes past three prompts.
    const Case cases[] = {
        {{right}, "", 1, 1, 0},
        {{"wrong", right}, "", 2, 1, 1},
        {{"a", "b", "c"}, "Error: Password incorrect for client certificate %s", 3, 1, 3},
        {{"", "", ""}, "Error, password required for certificate %s, but none provided", 3, 4, 0},
        {{tooLong, tooLong, right}, "", 3, 3, 0},
    };
    for (const auto& c : cases) {
        path = cert("enc-" + std::to_string(++copies) + ".pem");
        // The temporary stream is destroyed at the end of this statement, so the copy is written
        // out and closed before the transport reads it.
        std::ofstream(path.utf8_string()) << readFile(cert("client-enc.pem"));
        OpenSslServer server(certs(), "server", true);
        app.set("/General/SSLClientCert", path);
        // Lives for one case only, so its handler is unbound before the next script takes over.
        PasswordAnswerer answerer(c.answers);
        LogCapture log;
        {
            TLSTransport t(-1, &app, "127.0.0.1", server.port);
            EXPECT_EQ(connect(t), !*c.error ? wxString() : wxString::Format(c.error, path));
            t.close();
            t.freeSSL();
        }
        pumpPending();
        EXPECT_EQ(answerer.prompts, c.prompts);
        EXPECT_EQ(log.count("Password is required for Client Certificate " + path), c.required);
        EXPECT_EQ(log.count("Invalid password for Client Certificate " + path), c.invalid);
        EXPECT_EQ(answerer.prompt, "Please enter the password of the client key");
        // The right password must not show up in any message, even in the cases where it was
        // entered.
        for (const auto& record : log.records())
            EXPECT_EQ(record.message.find(right), wxString::npos) << "a password was logged";
        if (!*c.error) {
            EXPECT_TRUE(server.waitOutput("CN = qx-client-enc"));
        }
    }
    // The right password is cached now: another server asks nothing.
    OpenSslServer other(certs(), "server", true);
    // The setting still names enc-5.pem, the copy from the last case, whose third answer was
    // right. The script is empty, so a prompt would be answered with nothing and raise the count.
    PasswordAnswerer none({});
    TLSTransport t(-1, &app, "127.0.0.1", other.port);
    EXPECT_EQ(connect(t), "");
    EXPECT_EQ(none.prompts, 0);
    t.close();
    t.freeSSL();
}

// Sends from this thread while another reads the echo, so both directions of one session are in
// use together.
TEST_F(TLSTransportTest, ReadAndWriteRunAtOnceOnOneSession)
{
    // The test makes the socket pair itself: the transport gets an already connected descriptor
    // instead of -1, and the peer owns the other end.
    auto [clientFd, serverFd] = loopbackTcpPair(true);
    TlsServerPeer server(serverFd, certs());
    // The server echoes every byte back.
    std::thread echo([&server] {
        if (server.handshake() != 0)
            return;
        char buffer[16384];
        int n;
        while ((n = server.read(buffer, sizeof(buffer))) > 0)
            if (!server.writeAll(buffer, size_t(n)))
                break;
    });
    TLSTransport t(clientFd, &app, "127.0.0.1", 1);
    EXPECT_TRUE(t.isClosed());  // an accepted socket has its handshake still to do
    ASSERT_EQ(connect(t), "");
    t.setCompressionLimit(-1);
    constexpr int kCount = 400;
    std::atomic<int> received {0};
    std::atomic<bool> bad {false};
    // Reading has to go on during the sends. The payloads add up to about 7.7 MB, and if nobody
    // took the echo, the server could block in its write, stop reading and stall the sender.
    std::thread reader([&] {
        for (int i = 0; i < kCount; ++i) {
            Message m = t.readMsg();
            // Sizes grow by 97 from 0 to 399 * 97 = 38703, so a lost or reordered message shows up
            // as a wrong length. From i = 169 (16393 bytes) a payload no longer fits in the echo
            // buffer and comes back in pieces.
            if (!m || m.payloadLength() != uint32_t(i * 97 % 40000)) {
                bad = true;
                return;
            }
            ++received;
        }
    });
    for (int i = 0; i < kCount; ++i) {
        Message m = Message::create(18, uint32_t(i * 97 % 40000));
        ASSERT_TRUE(t.sendMsg(m, false));
    }
    // Waits for the last echo before closing, since close() would cut off messages still on their
    // way.
    reader.join();
    EXPECT_FALSE(bad);
    EXPECT_EQ(received.load(), kCount);
    // Closing ends the server's read loop, which lets the echo thread be joined.
    t.close();
    echo.join();
    t.freeSSL();
}

TEST_F(TLSTransportTest, CloseFinishesQuicklyWithAPeerThatDoesNotRead)
{
    auto [clientFd, serverFd] = loopbackTcpPair(true);
    TlsServerPeer server(serverFd, certs());
    std::promise<void> handshook;
    // The peer completes the handshake and then never reads, so sent data piles up.
    std::thread peer([&] {
        server.handshake();
        handshook.set_value();
    });
    TLSTransport t(clientFd, &app, "127.0.0.1", 1);
    ASSERT_EQ(connect(t), "");
    // connect() can return before the server has processed the client's last handshake message.
    // Waiting here makes sure the peer is finished before the flood starts.
    handshook.get_future().wait();
    std::atomic<bool> writing {true};
    // Sends until sendSSL stops returning a positive count. The flag turns false only then, so it
    // tells whether the writer is still going or stuck inside a call.
    std::thread writer([&] {
        std::vector<uint8_t> block(65536, 0x5a);
        while (t.sendSSL(block.data(), block.size()) > 0) {
        }
        writing = false;
    });
    // Long enough for every buffer on the way to fill up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(writing.load());
    const auto t0 = std::chrono::steady_clock::now();
    // Called while the writer is expected to be blocked in sendSSL. It must make that call return,
    // or the join below would hang; the time limit covers both steps.
    t.close();
    writer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    // Comes after the join so that no thread is still using the session when it is freed.
    t.freeSSL();
    peer.join();
}

TEST_F(TLSTransportTest, CloseEndsAHandshakeWithASilentPeer)
{
    auto [clientFd, serverFd] = loopbackTcpPair(true);
    TLSTransport t(clientFd, &app, "127.0.0.1", 1);
    // Bypasses the fixture's helper, which would wait for the result, because this thread has to
    // call close() while connect() is still running.
    auto result = std::async(std::launch::async, [&t] { return t.connect(); });
    // Gives the worker time to get into the handshake, where it waits for an answer that the other
    // end never sends.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto t0 = std::chrono::steady_clock::now();
    t.close();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    // An interrupted handshake must be reported as an error, not as the empty string that means
    // success.
    EXPECT_NE(result.get(), "");
    t.freeSSL();
    ::close(serverFd);
}

// The last argument picks the class. Nothing is connected here, so host and port are placeholders.
TEST_F(TLSTransportTest, FactoryChoosesTheTransport)
{
    auto plain = makeTCPTransport(-1, &app, "h", 1, false);
    auto secure = makeTCPTransport(-1, &app, "h", 1, true);
    EXPECT_EQ(dynamic_cast<TLSTransport*>(plain.get()), nullptr);
    ASSERT_NE(dynamic_cast<TLSTransport*>(secure.get()), nullptr);
    EXPECT_TRUE(secure->isSecure());
    // The TLS transport reports the same name as the plain one, so isSecure() and not the name
    // tells them apart.
    EXPECT_EQ(secure->getName(), "TCPTransport");
}
