/*
 * Reads the environment on each call and puts the root, without its trailing slashes, in front of
 * absolute paths.
 */
#include "core/KernelPaths.h"

#include <cstdlib>

std::string kernelRoot()
{
    const char* root = std::getenv("QX_KERNEL_ROOT");
    if (!root || !*root)
        return "/";
    return root;
}

std::string kernelPath(const std::string& absolute)
{
    std::string root = kernelRoot();
    if (root == "/")
        return absolute;
    // "/tmp/k/" and "/sys" give "/tmp/k/sys".
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return root + absolute;
}
