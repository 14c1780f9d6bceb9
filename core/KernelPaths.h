#pragma once
#include <string>

// Kernel interface paths (sysfs, /dev) all start from one root, "/" unless the
// environment variable QX_KERNEL_ROOT names a fake tree for tests.
std::string kernelRoot();
// The root joined with an absolute path such as "/sys/devices/platform".
std::string kernelPath(const std::string& absolute);
