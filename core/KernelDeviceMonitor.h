#pragma once
#include <atomic>

// Watches the kernel's device events for nodes below vhci_hcd until stop becomes true;
// notices the flag within its poll interval.
void linuxMonitoringThreadRoutine(std::atomic<bool>& stop);
