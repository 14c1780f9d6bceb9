#pragma once
// Driving modal dialogs from the window tests: a script runs inside the first dialog's
// modal loop, nested dialogs (prompts, questions, pickers) are answered without showing,
// and the thread events the dialogs post are recorded.

#include <functional>
#include <memory>
#include <vector>

#include <wx/dialog.h>
#include <wx/hyperlink.h>
#include <wx/modalhook.h>
#include <wx/xrc/xmlres.h>

#include "core/EventBus.h"

class ModalScript : public wxModalDialogHook {
public:
    // body runs in the first dialog's modal loop and must end it; answer decides nested ones
    // (wxID_NONE shows them for real). Keep one script alive at a time: every registered
    // hook sees every dialog.
    ModalScript(std::function<void(wxDialog*)> body, std::function<int(wxDialog*)> answer = nullptr);
    ~ModalScript() override;
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog* dialog) override;

    bool ran = false;
    std::vector<wxString> nestedMessages;  // message boxes' texts, in order

private:
    std::function<void(wxDialog*)> body;
    std::function<int(wxDialog*)> answer;
    bool started = false;
    wxDialog* first = nullptr;
    bool firstEnded = false;
};

// Records the thread events of the ids (copies), letting every other handler see them too.
class EventRecorder {
public:
    explicit EventRecorder(std::vector<int> ids);
    ~EventRecorder();
    std::vector<const wxThreadEvent*> of(int id) const;
    size_t count(int id) const { return of(id).size(); }
    void clear() { events.clear(); }

private:
    void handle(wxThreadEvent& event);
    std::vector<int> ids;
    std::vector<std::unique_ptr<wxThreadEvent>> events;
};

template <class T>
T* find(wxWindow& parent, const char* name)
{
    return dynamic_cast<T*>(parent.FindWindow(XRCID(name)));
}

void clickButton(wxWindow* button);
void clickButtonById(wxWindow& parent, int id);
void clickLink(wxHyperlinkCtrl* link);
