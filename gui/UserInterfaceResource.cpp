#include "gui/UserInterfaceResource.h"

#include <wx/filesys.h>
#include <wx/fs_mem.h>
#include <wx/xrc/xmlres.h>

#include "core/EmbeddedResource.h"
#include "core/Translation.h"

wxString prepareUserInterfaceResource(const wxString& language)
{
    wxString text = getEmbeddedResource("UserInterface.xrc");
    text = loadTranslation(text, language);
    if (language != "EN-US")
        text = loadTranslation(text, "EN-US");
    // A minimise box and a task-bar entry in place of the close box.
    text.Replace("wxCAPTION|wxCLOSE_BOX|wxRESIZE_BORDER|wxFRAME_NO_TASKBAR", "wxCAPTION|wxRESIZE_BORDER|wxMINIMIZE_BOX");
    return text;
}

bool loadUserInterfaceResource(const wxString& language)
{
    static int loaded = -1;
    if (loaded >= 0)
        return loaded == 1;
    // The loaders stay registered for the whole process: the resource loader may read
    // "memory:" files again whenever a window is created from it.
    wxXmlResource::Get()->InitAllHandlers();
    wxFileSystem::AddHandler(new wxMemoryFSHandler);
    wxString text = prepareUserInterfaceResource(language);
    // The buffer must stay alive until the file system has copied it.
    wxScopedCharBuffer utf8 = text.utf8_str();
    wxMemoryFSHandler::AddFile("UserInterface.xrc", utf8.data(), utf8.length());
    loaded = wxXmlResource::Get()->Load("memory:UserInterface.xrc") ? 1 : 0;
    return loaded == 1;
}
