#pragma once
// A temporary directory that stands in for "/" of the kernel interfaces: QX_KERNEL_ROOT
// points at it for the object's lifetime and is restored afterwards.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/TempDir.h"

class FakeKernelRoot {
public:
    FakeKernelRoot()
    {
        const char* old = std::getenv("QX_KERNEL_ROOT");
        hadSaved = old != nullptr;
        saved = old ? old : "";
        ::setenv("QX_KERNEL_ROOT", dir.root().c_str(), 1);
    }
    ~FakeKernelRoot()
    {
        if (hadSaved)
            ::setenv("QX_KERNEL_ROOT", saved.c_str(), 1);
        else
            ::unsetenv("QX_KERNEL_ROOT");
    }
    FakeKernelRoot(const FakeKernelRoot&) = delete;
    FakeKernelRoot& operator=(const FakeKernelRoot&) = delete;

    const std::string& root() const { return dir.root(); }
    // An absolute kernel path ("/sys/...") below the fake root.
    std::string path(const std::string& absolute) const { return dir.root() + absolute; }
    void makeDir(const std::string& absolute) const { std::filesystem::create_directories(path(absolute)); }
    // Writes the file, making its directories first.
    void write(const std::string& absolute, const std::string& text) const
    {
        std::filesystem::create_directories(std::filesystem::path(path(absolute)).parent_path());
        std::ofstream(path(absolute)) << text;
    }
    std::string read(const std::string& absolute) const
    {
        std::ifstream f(path(absolute));
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

private:
    TempDir dir;
    std::string saved;
    bool hadSaved = false;
};
