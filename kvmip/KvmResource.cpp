/*
 * Keeps the layout of a settings dialog as embedded XRC text, puts translated labels into it by
 * text replacement and loads the result into wxWidgets' global resource object. Loading goes
 * through an in-memory file, because Load takes a path. The outcome is remembered in a static, so
 * the language of the first call decides and that of later calls has no effect.
 */
#include "kvmip/KvmResource.h"

#include <wx/filesys.h>
#include <wx/fs_mem.h>
#include <wx/tokenzr.h>
#include <wx/xrc/xmlres.h>

#include "kvmip/manager/KvmTexts.h"

namespace {
// The label texts, such as IMAGE_FORMAT_LABEL, are keys for translateWith. A key found in neither
// the language's section nor the English one stays visible as it is.
const char* const kKvmResource = R"XRC(<?xml version="1.0" encoding="UTF-8" standalone="yes" ?>
<resource xmlns="http://www.wxwindows.org/wxxrc" version="2.3.0.1">
	<object class="wxDialog" name="KVMSettingsDialog">
		<style>wxDEFAULT_DIALOG_STYLE</style>
		<title></title>
		<centered>1</centered>
		<object class="wxGridBagSizer">
			<vgap>0</vgap>
			<hgap>0</hgap>
			<growablecols>0</growablecols>
			<growablerows>0</growablerows>
			<object class="sizeritem">
				<cellpos>0,0</cellpos>
				<cellspan>1,1</cellspan>
				<flag>wxEXPAND|wxALL</flag>
				<border>5</border>
				<object class="wxPanel" name="m_panel1">
					<style>wxTAB_TRAVERSAL</style>
					<object class="wxGridBagSizer">
						<vgap>0</vgap>
						<hgap>0</hgap>
						<growablecols>1</growablecols>
						<growablerows></growablerows>
						<object class="sizeritem">
							<cellpos>0,0</cellpos>
							<cellspan>1,1</cellspan>
							<flag>wxALL</flag>
							<border>5</border>
							<object class="wxStaticText" name="imageFormatLabel">
								<label>IMAGE_FORMAT_LABEL</label>
								<wrap>-1</wrap>
							</object>
						</object>
						<object class="sizeritem">
							<cellpos>0,1</cellpos>
							<cellspan>1,1</cellspan>
							<flag>wxALL|wxEXPAND</flag>
							<border>5</border>
							<object class="wxChoice" name="formatChoice">
								<selection>0</selection>
								<content />
							</object>
						</object>
						<object class="sizeritem">
							<cellpos>0,2</cellpos>
							<cellspan>1,1</cellspan>
							<flag>wxALL</flag>
							<border>5</border>
							<object class="wxCheckBox" name="rememberResolutionCheckBox">
								<label>REMEMBER_LABEL</label>
								<checked>0</checked>
							</object>
						</object>
					</object>
				</object>
			</object>
		</object>
	</object>
</resource>
)XRC";

// One pass over the language's section: each "KEY = text" line replaces the key in text.
// The section ends at the first line without "=".
void translateWith(wxString& text, const wxString& table, const wxString& language)
{
    bool inSection = false;
    // Empty lines are kept as tokens, so a blank line, having no "=", ends the section.
    wxStringTokenizer lines(table, "\n", wxTOKEN_RET_EMPTY_ALL);
    while (lines.HasMoreTokens()) {
        const wxString line = lines.GetNextToken();
        if (!inSection) {
            // The header line must equal the language code exactly; an unknown language leaves the
            // text unchanged.
            inSection = line == language;
            continue;
        }
        // The first "=" separates, so "A = b=c" gives key "A" and value "b=c".
        const int equals = line.Find('=');
        if (equals == wxNOT_FOUND)
            break;
        const wxString key = line.Left(equals).Strip(wxString::both);
        const wxString value = line.Mid(equals + 1).Strip(wxString::both);
        // Replace changes every occurrence, also inside longer words, so keys must not be part of
        // one another or of the markup.
        if (!key.empty())
            text.Replace(key, value);
    }
}
}  // namespace

wxString prepareKvmResource(const wxString& language)
{
    const wxString table = wxString::FromUTF8(kvmTextTable());
    wxString text = wxString::FromUTF8(kKvmResource);
    // The chosen language must go first: after an English pass no key would be left for it to
    // replace.
    translateWith(text, table, language);
    if (language != "EN-US")
        translateWith(text, table, "EN-US");
    return text;
}

bool loadKvmResource(const wxString& language)
{
    // -1 means not tried yet, 0 failed, 1 loaded. A failure is final and is not retried.
    static int loaded = -1;
    if (loaded >= 0)
        return loaded == 1;
    wxXmlResource::Get()->InitAllHandlers();
    // The window installs the memory file system handler first; a caller without one gets its own.
    if (!wxFileSystem::HasHandlerForPath("memory:KVMIPUserInterface.xrc"))
        wxFileSystem::AddHandler(new wxMemoryFSHandler);
    const wxString text = prepareKvmResource(language);
    // The named buffer keeps the bytes valid during AddFile. Its length counts bytes, which
    // exceeds the number of characters once a label has non-ASCII letters.
    const wxScopedCharBuffer utf8 = text.utf8_str();
    wxMemoryFSHandler::AddFile("KVMIPUserInterface.xrc", utf8.data(), utf8.length());
    // The name after "memory:" must match the one given to AddFile.
    loaded = wxXmlResource::Get()->Load("memory:KVMIPUserInterface.xrc") ? 1 : 0;
    return loaded == 1;
}
