/*
 * Finds an embedded resource by its UTF-8 name and chooses the decoding from the name's suffix,
 * compared with case, not from the content.
 */
#include "core/EmbeddedResource.h"

#include "resources/EmbeddedResources.h"

wxString getEmbeddedResource(const wxString& name)
{
    const qx_res::Resource res = qx_res::findEmbeddedResource(std::string(name.utf8_str()));
    if (!res)
        return wxString();
    const char* bytes = reinterpret_cast<const char*>(res.data);
    if (name.EndsWith(".png") || name.EndsWith(".svg"))
        return wxString(bytes, wxConvISO8859_1, res.size);
    return wxString::FromUTF8(bytes, res.size);
}
