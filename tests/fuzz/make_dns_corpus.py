#!/usr/bin/python3
"""Writes the multicast DNS answer corpus (tests/fuzz/dns_corpus): every answer kind of the
fake responder, built from the DNS wire format in tests/support/fake_mdns.py."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import fake_mdns  # noqa: E402

OUT = os.path.join(HERE, "dns_corpus")


def main():
    os.makedirs(OUT, exist_ok=True)
    for kind, make in fake_mdns.ANSWERS.items():
        data = make(7575)
        with open(os.path.join(OUT, kind), "wb") as f:
            f.write(data)
        # The same answer cut short at a few places.
        for cut in (13, len(data) // 2, len(data) - 1):
            if 0 < cut < len(data):
                with open(os.path.join(OUT, f"{kind}_cut{cut}"), "wb") as f:
                    f.write(data[:cut])


if __name__ == "__main__":
    main()
