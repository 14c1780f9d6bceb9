"""The About box's licence names exactly the third-party libraries the client links: each
library in the program's dynamic section has its line, and no line names a library that is
not linked (a dependency added or dropped must update "license.txt").
"""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.environ.get("QX_TEST_SUPPORT", os.path.join(os.path.dirname(__file__), "..", "support")))
import qxtest as qx  # noqa: E402

LICENCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources", "files", "license.txt")
# Shared-object name prefix -> the name the licence uses.
KNOWN = {
    "libwx_": "wxWidgets",
    "libglib-": "GLib",
    "libtinyxml2": "TinyXML-2",
    "libmbed": "Mbed TLS",
    "liblz4": "LZ4",
    "libenet": "ENet",
    "liburing": "liburing",
    "libturbojpeg": "libjpeg-turbo",
    "libboost": "Boost",
    "libpulse": "PulseAudio",
    "libGLX": "libglvnd",
    "libOpenGL": "libglvnd",
}
SYSTEM = ("libc.", "libstdc++", "libgcc_s", "libm.", "libpthread", "libdl.", "librt.", "ld-linux")


def needed_libraries():
    out = subprocess.run(["readelf", "-d", qx.QXUI], capture_output=True, text=True, timeout=30).stdout
    return [line.split("[", 1)[1].split("]", 1)[0] for line in out.splitlines() if "(NEEDED)" in line]


def acknowledged():
    text = open(LICENCE, encoding="utf-8").read()
    return [line[2:].split(" (", 1)[0].strip() for line in text.split("Acknowledgements", 1)[1].splitlines()
            if line.startswith("- ")]


class Licence(unittest.TestCase):
    def test_every_linked_library_is_acknowledged_and_nothing_else(self):
        linked = set()
        for lib in needed_libraries():
            if lib.startswith(SYSTEM):
                continue
            names = [name for prefix, name in KNOWN.items() if lib.startswith(prefix)]
            self.assertTrue(names, f"{lib} is linked but has no licence entry mapping")
            linked.update(names)
        self.assertEqual(sorted(linked), sorted(acknowledged()))


if __name__ == "__main__":
    unittest.main(verbosity=2)
