// qx-script FILE: runs an administration script outside the window. Prints what the script
// prints; on an error prints "file:line:column: text" on stderr and exits 1.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "serveradmin/script/Engine.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: qx-script FILE\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "qx-script: cannot read %s\n", argv[1]);
        return 2;
    }
    std::ostringstream text;
    text << in.rdbuf();
    qxscript::Engine engine;
    try {
        engine.eval(text.str(), argv[1]);
    } catch (const qxscript::Error& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
