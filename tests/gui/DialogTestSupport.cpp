/*
 * Lets window tests drive modal dialogs and inspect posted thread events. The first dialog a
 * script sees is really shown, with the body queued to run in its loop; later ones get their
 * result from Enter, and message texts are noted. The click helpers send events synchronously, so
 * the handlers have run on return.
 */
#include "tests/gui/DialogTestSupport.h"

#include <algorithm>

#include <wx/app.h>
#include <wx/msgdlg.h>

ModalScript::ModalScript(std::function<void(wxDialog*)> b, std::function<int(wxDialog*)> a)
    : body(std::move(b)), answer(std::move(a))
{
    Register();
}

ModalScript::~ModalScript()
{
    Unregister();
}

int ModalScript::Enter(wxDialog* dialog)
{
    if (!started) {
        started = true;
        first = dialog;
        // Enter is called before the modal loop starts, so the body is queued; returning wxID_NONE
        // then lets the dialog open.
        wxTheApp->CallAfter([this, dialog] {
            // Never touch a dialog whose modal run ended before the script got its turn.
            if (firstEnded)
                return;
            ran = true;
            body(dialog);
        });
        return wxID_NONE;
    }
    if (auto* box = dynamic_cast<wxMessageDialog*>(dialog))
        nestedMessages.push_back(box->GetMessage());
    return answer ? answer(dialog) : wxID_CANCEL;
}

void ModalScript::Exit(wxDialog* dialog)
{
    if (dialog == first)
        firstEnded = true;
}

EventRecorder::EventRecorder(std::vector<int> list) : ids(std::move(list))
{
    for (int id : ids)
        wxTheApp->Bind(wxEVT_THREAD, &EventRecorder::handle, this, id);
}

EventRecorder::~EventRecorder()
{
    for (int id : ids)
        wxTheApp->Unbind(wxEVT_THREAD, &EventRecorder::handle, this, id);
}

void EventRecorder::handle(wxThreadEvent& event)
{
    // The event does not outlive its dispatch, so a copy is kept. Pointers handed out by of() stay
    // valid until clear() or destruction.
    events.emplace_back(static_cast<wxThreadEvent*>(event.Clone()));
    event.Skip();
}

std::vector<const wxThreadEvent*> EventRecorder::of(int id) const
{
    std::vector<const wxThreadEvent*> out;
    for (const auto& e : events)
        if (e->GetId() == id)
            out.push_back(e.get());
    return out;
}

void clickButton(wxWindow* button)
{
    if (!button)
        return;
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    button->ProcessWindowEvent(click);
}

void clickButtonById(wxWindow& parent, int id)
{
    clickButton(parent.FindWindow(id));
}

void clickLink(wxHyperlinkCtrl* link)
{
    if (!link)
        return;
    wxHyperlinkEvent click(link, link->GetId(), link->GetURL());
    link->ProcessWindowEvent(click);
}
