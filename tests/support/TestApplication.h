#pragma once
// A LocalApplication carried by the test program's console application object, for unit
// tests of configuration, start-up pieces and the shutdown chain.

#include <wx/app.h>

#include "core/LocalApplication.h"

class TestApplication : public LocalApplication {
public:
    TestApplication() : LocalApplication(wxAppConsole::GetInstance()) {}

protected:
    bool runToolkitInit() override { return true; }
};
