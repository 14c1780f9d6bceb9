#pragma once
// A fresh directory under /tmp, removed with everything in it at scope end.

#include <cstdlib>
#include <string>

#include <wx/dir.h>
#include <wx/filename.h>

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/qxtest.XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        dir = made ? made : "";
    }
    ~TempDir()
    {
        if (!dir.empty())
            wxFileName::Rmdir(dir, wxPATH_RMDIR_RECURSIVE);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    const std::string& root() const { return dir; }

private:
    std::string dir;
};
