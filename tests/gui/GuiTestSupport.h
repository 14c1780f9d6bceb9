#pragma once
// Shared pieces of the window tests: the application object, event pumping, screenshots
// and a fixture that builds the real controller.

#include <chrono>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "core/EventBus.h"
#include "gui/GUIApplication.h"
#include "gui/GUIController.h"

class GuiTestApp : public GUIApplication {
public:
    GuiTestApp();
    static GuiTestApp* instance;
    using LocalApplication::initializeAndLoadConfig;
};

// Runs queued and toolkit events until pred holds (or the time-out passes).
bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Runs what is queued now, including the toolkit's idle processing.
void settle();
// Saves the window's area of the screen as build/screenshots/<name>.png; false on failure.
bool screenshot(wxWindow* window, const wxString& name);

template <class T>
void postWrong(int id, const T& payload)
{
    wxQueueEvent(wxTheApp, makeEvent(id, payload));
}

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Builds and starts the controller (the log target as with the switch -l).
    void makeController(const wxString& logTarget = "");

    LocalApplication& app() { return *GuiTestApp::instance; }
    std::unique_ptr<GUIController> controller;
};
