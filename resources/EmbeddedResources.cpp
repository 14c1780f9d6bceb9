/*
 * Finds embedded data by comparing names along a table whose end is marked by an entry with a null
 * name.
 */
#include "resources/EmbeddedResources.h"

#include <cstring>

namespace qx_res {
struct Entry { const char* name; const unsigned char* data; std::size_t size; };
extern const Entry kEntries[];

Resource findEmbeddedResource(const std::string& name)
{
    for (const Entry* e = kEntries; e->name; ++e) {
        if (name == e->name)
            return Resource{e->data, e->size};
    }
    return Resource{};
}
}
