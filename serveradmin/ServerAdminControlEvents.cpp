// The dialog's buttons, radio buttons, choices and check boxes call the script's handlers.
#include <exception>

#include <wx/log.h>
#include <wx/xml/xml.h>
#include <wx/xrc/xmlres.h>

#include "serveradmin/ServerAdminController.h"
#include "serveradmin/script/Engine.h"

// Walks the XRC tree and binds the named controls of four classes on the dialog itself, which
// works because command events travel up from a control to its parents. GetXRCID gives a name the
// same id that the resource loader gave the control.
void ServerAdminController::bindControlEvents(wxXmlNode* node)
{
    if (!node)
        return;
    if (node->GetType() == wxXML_ELEMENT_NODE && node->GetName() == "object" && node->HasAttribute("class") &&
        node->HasAttribute("name")) {
        const wxString cls = node->GetAttribute("class");
        const int id = wxXmlResource::GetXRCID(node->GetAttribute("name"));
        wxEventType type = wxEVT_NULL;
        // Stays null for classes without a script handler, and then nothing is bound.
        void (ServerAdminController::*handler)(wxCommandEvent&) = nullptr;
        if (cls == "wxButton") {
            type = wxEVT_BUTTON;
            handler = &ServerAdminController::handleButtonClicked;
        } else if (cls == "wxRadioButton") {
            type = wxEVT_RADIOBUTTON;
            handler = &ServerAdminController::handleRadioButtonClicked;
        } else if (cls == "wxChoice") {
            type = wxEVT_CHOICE;
            handler = &ServerAdminController::handleChoiceSelected;
        } else if (cls == "wxCheckBox") {
            type = wxEVT_CHECKBOX;
            handler = &ServerAdminController::handleCheckBoxClicked;
        }
        // Two controls of one name share an id: bound once, so one click runs the script once.
        if (handler && boundControls.insert({int(type), id}).second)
            dialog.Bind(wxEventTypeTag<wxCommandEvent>(type), handler, this, id);
    }
    // Children are visited whatever the node was, since controls sit inside sizers and panels that
    // bind nothing themselves. The recursion goes as deep as the document nests.
    for (wxXmlNode* child = node->GetChildren(); child; child = child->GetNext())
        bindControlEvents(child);
}

namespace {
// XRC names a window after its object in the document, and the script tells its controls apart by
// that name. An event that does not come from a window gives an empty name.
std::string sourceName(const wxCommandEvent& event)
{
    auto* window = wxDynamicCast(event.GetEventObject(), wxWindow);
    return window ? std::string(window->GetName().utf8_str()) : std::string();
}
}

// The event is not skipped, so the dialog's own answer to the button does not run and the script
// decides what happens. A script error ends here as a log line instead of leaving the event
// handler as an exception.
void ServerAdminController::handleButtonClicked(wxCommandEvent& event)
{
    const std::string name = sourceName(event);
    try {
        engine->call("buttonClicked", name);
    } catch (const std::exception& e) {
        wxLogError("buttonClicked (%s) script failed, %s", wxString::FromUTF8(name), wxString::FromUTF8(e.what()));
    }
}

void ServerAdminController::handleRadioButtonClicked(wxCommandEvent& event)
{
    const std::string name = sourceName(event);
    try {
        engine->call("radioButtonClicked", name);
    } catch (const std::exception& e) {
        wxLogError("radioButtonClicked(%s) script failed, %s", wxString::FromUTF8(name),
                   wxString::FromUTF8(e.what()));
    }
}

void ServerAdminController::handleChoiceSelected(wxCommandEvent& event)
{
    const std::string name = sourceName(event);
    // For a choice, the event carries the label of the chosen item; the script gets it as UTF-8.
    const std::string text(event.GetString().utf8_str());
    try {
        engine->call("choiceSelected", name, text);
    } catch (const std::exception& e) {
        wxLogError("choiceSelected(%s, %s) script failed, %s", wxString::FromUTF8(name), event.GetString(),
                   wxString::FromUTF8(e.what()));
    }
}

void ServerAdminController::handleCheckBoxClicked(wxCommandEvent& event)
{
    const std::string name = sourceName(event);
    try {
        // GetInt() is 1 for a ticked box and 0 for a cleared one; the script gets a bool.
        engine->call("checkClicked", name, event.GetInt() != 0);
    } catch (const std::exception& e) {
        wxLogError("checkClicked(%s, %d) script failed, %s", wxString::FromUTF8(name), event.GetInt(),
                   wxString::FromUTF8(e.what()));
    }
}
