/*
 * Decodes an embedded PNG into an icon, giving an invalid icon when the resource is empty or does
 * not decode.
 */
#include "gui/EmbeddedBitmap.h"

#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/mstream.h>

#include "core/EmbeddedResource.h"

wxIcon getEmbeddedBitmap(const wxString& name)
{
    const wxString content = getEmbeddedResource(name);
    if (content.empty())
        return wxIcon();
    // Images come back one character per byte.
    const wxScopedCharBuffer bytes = content.mb_str(wxConvISO8859_1);
    // Added just when no PNG handler is registered yet; wxImage owns it from then on.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
        wxImage::AddHandler(new wxPNGHandler);
    wxMemoryInputStream stream(bytes.data(), bytes.length());
    wxImage image;
    if (!image.LoadFile(stream, wxBITMAP_TYPE_PNG))
        return wxIcon();
    wxIcon icon;
    icon.CopyFromBitmap(wxBitmap(image));
    return icon;
}
