/*
 * Fills the dialog loaded from the XRC resources once, in the constructor, and then shows it
 * modally in run(). Controls are looked up by their XRC names and passed over when missing or of
 * another type. The statistics button merely sets a flag and ends the modal loop; run() reads the
 * flag afterwards and posts the event.
 */
#include "gui/AboutController.h"

#include <wx/button.h>
#include <wx/hyperlink.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include "core/EmbeddedResource.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Globals.h"

namespace {
const char* const kDescription = "Use USB devices over a network";
const char* const kCopyright = "Copyright (c) 2026 Quorvex. All rights reserved.";
const char* const kWebsite = "https://www.quorvex.com";

// The static-box sizer around the window, if it sits in one.
wxSizer* boxSizerAround(wxWindow* window)
{
    // Looks at the window's immediate sizer, so a box further out is not found; a null window
    // gives null.
    wxSizer* sizer = window ? window->GetContainingSizer() : nullptr;
    return dynamic_cast<wxStaticBoxSizer*>(sizer) ? sizer : nullptr;
}
}

AboutController::AboutController(wxWindow* parent)
{
    wxXmlResource::Get()->LoadDialog(&dialog, parent, "aboutDialog");
    if (auto* button = dynamic_cast<wxButton*>(dialog.FindWindow(XRCID("statisticsButton"))))
        button->Bind(wxEVT_BUTTON, &AboutController::requestStatistics, this);
    if (auto* label = dynamic_cast<wxStaticText*>(dialog.FindWindow(XRCID("applicationLabel"))))
        label->SetLabel(wxString::Format("%s %s", kDisplayName, kVersion));
    if (auto* label = dynamic_cast<wxStaticText*>(dialog.FindWindow(XRCID("descriptionLabel"))))
        label->SetLabel(kDescription);
    if (auto* label = dynamic_cast<wxStaticText*>(dialog.FindWindow(XRCID("copyrightLabel"))))
        label->SetLabel(kCopyright);
    if (auto* link = dynamic_cast<wxHyperlinkCtrl*>(dialog.FindWindow(XRCID("websiteLabel")))) {
        link->SetLabel(kWebsite);
        link->SetURL(kWebsite);
    }
    auto* licence = dynamic_cast<wxTextCtrl*>(dialog.FindWindow(XRCID("licenseTextBox")));
    const wxString text = getEmbeddedResource("license.txt");
    wxString trimmed = text;
    // The trimmed copy just decides whether there is any licence text; the text is shown with its
    // original spacing.
    trimmed.Trim(true).Trim(false);
    if (!trimmed.empty() && licence) {
        licence->AppendText(text);
        dialog.SetSize(450, 450);
    } else {
        // Hiding the items of the box sizer takes its frame and title away too; without such a box
        // the text control alone is hidden. The dialog is then 200 pixels lower.
        if (wxSizer* box = boxSizerAround(licence))
            box->ShowItems(false);
        else if (licence)
            licence->Hide();
        dialog.SetSize(450, 250);
    }
    dialog.Layout();
}

int AboutController::run()
{
    dialog.Centre(wxBOTH);
    // Appending the text can leave the view at its end, so it is scrolled back to the first line.
    if (auto* licence = dynamic_cast<wxTextCtrl*>(dialog.FindWindow(XRCID("licenseTextBox"))))
        licence->ShowPosition(0);
    int result = dialog.ShowModal();
    // Posted after ShowModal has returned, so the request does not open a window while this dialog
    // is still modal.
    if (statisticsRequested)
        postEvent(EVT_SHOW_STATISTICS);
    return result;
}

void AboutController::requestStatistics(wxCommandEvent&)
{
    statisticsRequested = true;
    dialog.EndModal(0);
}
