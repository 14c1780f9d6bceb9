#pragma once
// The application core carried by both application objects: start-up, configuration,
// the shutdown chain and the front-end helpers (responseOutputter, askQuestion).

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/fileconf.h>
#include <wx/thread.h>
#include <wx/timer.h>

#include "core/Application.h"
#include "core/ConnectionTable.h"
#include "core/Controller.h"
#include "core/LogFlushPump.h"
#include "core/PowerCycleScheduler.h"
#include "core/SignalWatcher.h"
#include "core/Subsystems.h"

class LocalApplication : public Application {
public:
    explicit LocalApplication(wxAppConsole* app);
    ~LocalApplication() override;

    // The executable hands over the factories of the other subsystems before wxEntry.
    static void setComponents(AppComponents components);
    static const AppComponents& components();
    static void setKvmManagerFactory(KvmManagerFactory factory);

    // Forwarded by the application shells.
    void initCmdLine(wxCmdLineParser& parser);
    bool cmdLineParsed(wxCmdLineParser& parser);
    bool OnInitImpl();
    bool start();
    void reportCrash();

    // Configuration operations (one non-recursive lock around every access).
    bool configWriteString(const wxString& key, const wxString& value) override;
    bool configWriteBool(const wxString& key, bool value) override;
    bool configWriteInt(const wxString& key, int value, bool flush) override;
    bool configReadString(const wxString& key, wxString& out) override;
    bool configReadString(const wxString& key, wxString& out, const wxString& def) override;
    wxString configReadString(const wxString& key, const wxString& def) override;
    bool configReadLong(const wxString& key, long& out, long def) override;
    long configReadLong(const wxString& key, long def) override;
    int configReadInt(const wxString& key, int def) override;
    bool configReadBool(const wxString& key, bool def) override;
    bool configEntryNames(const wxString& group, std::vector<wxString>& names) override;
    bool configReadBool(const wxString& key) { return configReadBool(key, false); }
    // Removes one entry (and its group when that becomes empty) and flushes.
    bool configDeleteEntry(const wxString& key);
    wxString getConnectionIPAsString(uint16_t connectionId) override;
    wxString getSSLPeerInfoString(uint16_t connectionId) override;
    wxString getLogPath() override { return logOption; }
    bool hasCmdLineArg(const wxString&) override { return false; }

    // Opens the configuration file chosen by -c, the file beside the executable, or the
    // per-user file; sets configPath.
    void initializeAndLoadConfig();
    bool flushConfig();

    // Text for the user of a terminal (control mode, start-up, crash).
    void responseOutputter(const wxString& text);
    // A yes/no question; the daemon answers yes without asking. Main thread only.
    int askQuestion(const wxString& text, long style);

    // Handlers of the shutdown chain.
    void handleAppExitRequest(wxThreadEvent& event);
    void handleAppShutdown(wxThreadEvent& event);
    // The desktop's log-out query; bound by the graphical shell, the only one that gets it.
    void handleSessionEnd();

    // Connection table upkeep and the requests that need it (main thread).
    void handleConnectionEvent(wxThreadEvent& event);
    void handleDeviceChanged(wxThreadEvent& event);
    void handleOsDeviceBound(wxThreadEvent& event);
    void handleNicknameQualification(wxThreadEvent& event);
    void handleIgnoreDeviceRequest(wxThreadEvent& event);

    // Application requests that belong to no single connection (main thread).
    void handleDisableAutoFind(wxThreadEvent& event);
    void handleToggleAutoFind(wxThreadEvent& event);
    void handleToggleReverseLookup(wxThreadEvent& event);
    void handleToggleSSLReverseLookup(wxThreadEvent& event);
    void handleCustomDriverCommand(wxThreadEvent& event);
    void handleTraceMessages(wxThreadEvent& event);
    void handleGetPassword(wxThreadEvent& event);
    void handleClearAutoUse(wxThreadEvent& event);
    void handleStopUsingAll(wxThreadEvent& event);
    void handlePowerCyclePort(wxThreadEvent& event);
    void handleExitForServiceInstall(wxThreadEvent& event);
    void handlePortPowerControlAck(wxThreadEvent& event);
    void handleDebugMode(wxThreadEvent& event);
    void handleApplicationQuery(wxThreadEvent& event);
    void handlePlaceholder(wxThreadEvent& event);
    // True when the connection's record is picked by a STOP USING ALL selector.
    static bool stopUsingAllSelects(const wxString& selector, const ConnectionEvent& connection);

    // Finders over the connection table, safe from any thread that does not hold
    // connectionTableMutex; each copies its answer out under the lock.
    void findDeviceInfo(uint16_t connectionId, uint32_t address, uint32_t& parentHubAddress,
                        Id16& parentHubContainerID, uint8_t& parentHubContainerIDPrefix,
                        uint8_t& parentHubPort, bool& found);
    wxString findDeviceSerial(uint16_t connectionId, uint32_t address, uint16_t& idVendor,
                              uint16_t& idProduct, bool& found);
    bool findDeviceIdentity(uint16_t connectionId, uint32_t address, wxString& deviceSerial,
                            uint16_t& idVendor, uint16_t& idProduct);
    wxString findDeviceName(uint16_t connectionId, uint32_t address);
    bool findDevice(uint16_t connectionId, uint32_t address, DeviceEvent& out);
    bool findConnection(uint16_t connectionId, ConnectionEvent& out);
    // The first connection whose hostname equals the text ignoring case; 0 when none.
    uint16_t findConnectionIdByHostname(const wxString& hostname);
    // Copies of every record, in the table's order.
    std::vector<ConnectionState> snapshotConnectionTable();
    // Runs fn(const ConnectionTable&) under the lock and returns its result; fn must not
    // call a finder, post-and-wait, or take the configuration lock before this one.
    template <class F>
    auto withConnectionTable(F&& fn)
    {
        std::lock_guard<std::mutex> lock(connectionTableMutex);
        return fn(static_cast<const ConnectionTable&>(connectionTable));
    }
    // The same for reading at length (a document of thousands of devices): on the main
    // thread, which alone changes the table, without the lock, so other threads' finders
    // do not wait for it; elsewhere under the lock.
    template <class F>
    auto readConnectionTable(F&& fn)
    {
        if (wxThread::IsMain())
            return fn(static_cast<const ConnectionTable&>(connectionTable));
        return withConnectionTable(std::forward<F>(fn));
    }

    wxAppConsole* getApp() const { return app; }
    // Safe from any thread: connection and driver threads read these while the main thread
    // sets them. An object once published stays alive until no thread of the other side
    // is left (the shutdown step frees them in that order), so a caller may use it for
    // the length of its call.
    ClientDriver* getClientDriver() const { return clientDriverView.load(std::memory_order_acquire); }
    ConnectionManagerBase* getConnectionManager() const
    {
        return connectionManagerView.load(std::memory_order_acquire);
    }
    // The KVM manager while the client runs (main thread); null before start and after the end.
    KvmManagerComponent* getKvmManager() const { return kvmManager.get(); }
    // Creates the client driver on first need; may return null when none can be made.
    ClientDriver* ensureClientDriver();

    // Binds (and unbinds) the application's own thread-event handlers, in table order;
    // start does the binding, the final shutdown step the unbinding.
    void bindHandlers();
    void unbindHandlers();
    bool isDaemon() const { return daemon; }
    const wxString& getConfigPath() const { return configPath; }
    // The command line of the restarted instance: the same configuration file and log
    // file as this one (the language comes from the settings, which a restart applies).
    static std::vector<std::string> restartArguments(const std::string& invocation, const wxString& configPath,
                                                     const wxString& logOption);


    bool qualifyByName = false;
    bool qualifyByInterface = false;
    bool autoFind = true;
    bool startMinimized = false;
    bool restartOnExit = false;
    bool deleteConfigOnExit = false;
    bool rdpMode = false;
    bool serviceInstallRequested = false;
    bool daemon = false;
    bool adminMode = false;
    bool preferIPv6 = false;
    bool traceMessages = false;
    bool debugMode = false;
    wxString debugMarker;
    wxString logOption;
    wxString configPath;
    wxString languageOption;
    wxString redirectPath;
    wxString controlCommand;

    // Open connections by id (see ConnectionTable.h); written on the main thread only.
    ConnectionTable connectionTable;
    std::mutex connectionTableMutex;

protected:
    // Runs the toolkit's own command-line initialisation (parse, OnCmdLineParsed).
    virtual bool runToolkitInit() = 0;
    // The graphical front end; the console shell has none.
    virtual std::unique_ptr<Controller> createGUIController() { return nullptr; }
    // Shows a modal yes/no box; the console shell has no display and answers yes.
    virtual int showQuestionBox(const wxString& text, long style);
    // Asks the user for a password in a modal box; false when cancelled or when there is
    // nobody to ask (the console shell).
    virtual bool showPasswordBox(const wxString& prompt, wxString& answer);

private:
    // Flushes cfg to the file it writes, keeping that file owner-only (caller holds the lock
    // or owns cfg alone).
    bool flushOwnerOnly(wxFileConfig& cfg);
    // Removes temporary files an interrupted save left beside the written file.
    void removeLeftoverConfigTemps();
    bool daemonSetup();
    bool writePidFile();
    void runControlMode();
    bool singleInstanceCheck();  // true: another instance answered, end start-up
    bool isVhciDriverUnavailable();
    void chooseLogTarget();
    void asyncRestart();
    void removePidFile();
    // Daemon start-up: tells the waiting parent "ready" or "failed" (with the texts the
    // start printed), then closes the pipe.
    void reportStartup(bool ready);

    wxAppConsole* app;
    std::unique_ptr<Controller> controller;

protected:
    // Set by start (tests plug in their own); main thread only. Readers elsewhere go through
    // the getters, which see the published views.
    void installConnectionManager(std::unique_ptr<ConnectionManagerBase> manager);
    void installClientDriver(std::unique_ptr<ClientDriver> driver);
    // The shells' WakeUpIdle: the toolkit woke the main loop, perhaps for a line another
    // thread logged.
    void noteMainLoopWoken() { logFlushPump.noteWakeUp(); }
    std::unique_ptr<ConnectionManagerBase> connectionManager;
    std::unique_ptr<ClientDriver> clientDriver;
    std::atomic<ConnectionManagerBase*> connectionManagerView {nullptr};
    std::atomic<ClientDriver*> clientDriverView {nullptr};

private:
    std::unique_ptr<IPCServer> ipcServer;
    std::unique_ptr<DeviceUseLogic> deviceUse;
    std::unique_ptr<KvmManagerComponent> kvmManager;
    PowerCycleScheduler powerCycles;
    LogFlushPump logFlushPump;
    wxLog* activeLog = nullptr;
    std::unique_ptr<wxFileConfig> config;
    std::mutex configMutex;
    // The file the configuration is written to (the -c file or the per-user file).
    wxString writtenConfigFile;
    SignalWatcher signalWatcher;
    std::string pidFilePath;
    int pidFileFd = -1;  // held open (and locked) while the daemon runs
    int readinessFd = -1;
    std::string startupReason;
    bool handlersBound = false;
    bool shutdownInProgress = false;
};
