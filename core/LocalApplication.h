#pragma once
// The application core carried by both application objects: start-up, configuration,
// the shutdown chain and the front-end helpers (responseOutputter, askQuestion).

#include <memory>
#include <mutex>
#include <vector>

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/fileconf.h>
#include <wx/timer.h>

#include "core/Application.h"
#include "core/Controller.h"
#include "core/SignalWatcher.h"
#include "core/Subsystems.h"

class LocalApplication : public Application {
public:
    explicit LocalApplication(wxAppConsole* app);
    ~LocalApplication() override;

    // The executable hands over the factories of the other subsystems before wxEntry.
    static void setComponents(AppComponents components);
    static const AppComponents& components();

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
    bool configReadBool(const wxString& key) { return configReadBool(key, false); }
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
    void handleSessionEnd(wxCloseEvent& event);

    wxAppConsole* getApp() const { return app; }
    ClientDriver* getClientDriver() const { return clientDriver.get(); }
    ConnectionManagerBase* getConnectionManager() const { return connectionManager.get(); }
    // Creates the client driver on first need; may return null when none can be made.
    ClientDriver* ensureClientDriver();
    bool isDaemon() const { return daemon; }
    const wxString& getConfigPath() const { return configPath; }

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
    wxString logOption;
    wxString configPath;
    wxString languageOption;
    wxString redirectPath;
    wxString controlCommand;

protected:
    // Runs the toolkit's own command-line initialisation (parse, OnCmdLineParsed).
    virtual bool runToolkitInit() = 0;
    // The graphical front end; the console shell has none.
    virtual std::unique_ptr<Controller> createGUIController() { return nullptr; }
    // Shows a modal yes/no box; the console shell has no display and answers yes.
    virtual int showQuestionBox(const wxString& text, long style);

private:
    bool daemonSetup();
    bool writePidFile();
    void runControlMode();
    bool singleInstanceCheck();  // true: another instance answered, end start-up
    bool isVhciDriverUnavailable();
    void chooseLogTarget();
    void bindHandlers();
    void unbindHandlers();
    void asyncRestart();
    void removePidFile();

    wxAppConsole* app;
    std::unique_ptr<Controller> controller;
    std::unique_ptr<ConnectionManagerBase> connectionManager;
    std::unique_ptr<ClientDriver> clientDriver;
    std::unique_ptr<IPCServer> ipcServer;
    wxLog* activeLog = nullptr;
    // Lines logged on other threads wait in the toolkit's buffer for the main thread;
    // its idle-time flush can be missed while the loop sleeps, so flush on a timer too.
    wxTimer logFlushTimer;
    std::unique_ptr<wxFileConfig> config;
    std::mutex configMutex;
    SignalWatcher signalWatcher;
    std::string pidFilePath;
    bool handlersBound = false;
    bool shutdownInProgress = false;
};
