#pragma once
#include <cstddef>
#include <string>

namespace qx_res {
struct Resource {
    const unsigned char* data = nullptr;  // NUL-terminated copy of the file
    std::size_t size = 0;
    explicit operator bool() const { return data != nullptr; }
};

// An embedded file by its exact name; empty when there is none.
Resource findEmbeddedResource(const std::string& name);
}
