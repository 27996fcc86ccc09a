#!/usr/bin/env python3
"""Checks that no folder includes a header of a folder above it.

The folders depend one way:
  platform <- common <- kit <- audio_device <- audio_engine <- session <- app,
and bridge, signalling and transfer sit on common and kit and are used only by
app. tests/, bench/ and fuzz/ may include anything and are not looked at.

Usage: check_includes.py <source root>
Prints one line per include that breaks the order and exits 1 if there is any.
check_includes.py --self-test runs the check on a small tree of its own.
"""
import os
import re
import sys
import tempfile

BASE = ["platform", "common", "kit"]
AUDIO = ["audio_device", "audio_engine", "session"]
BESIDE = ["bridge", "signalling", "transfer"]

# The folders each folder may include (itself among them).
ALLOWED = {
    "platform": ["platform"],
    "common": ["platform", "common"],
    "kit": BASE,
    "audio_device": BASE + AUDIO[:1],
    "audio_engine": BASE + AUDIO[:2],
    "session": BASE + AUDIO,
    "bridge": BASE + ["bridge"],
    "signalling": BASE + ["signalling"],
    "transfer": BASE + ["transfer"],
    "app": BASE + AUDIO + BESIDE + ["app"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([A-Za-z_]+)/')
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc")


def Violations(root):
    for folder, allowed in ALLOWED.items():
        top = os.path.join(root, folder)
        for directory, _, files in os.walk(top):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(directory, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        included = match.group(1)
                        if included in ALLOWED and included not in allowed:
                            yield "%s:%d: %s includes a header of %s" % (
                                os.path.relpath(path, root), number, folder, included)


# (file, its include line, whether the include breaks the order)
SELF_TEST_CASES = [
    ("kit/upward.h", '#include "session/peer_connection.h"', True),
    ("common/logger.cpp", '#include <kit/thread.h>', True),
    ("bridge/beside.cpp", '#include "signalling/client.h"', True),
    ("audio_engine/up.cpp", '  #  include "transfer/ftp_job.h"', True),
    ("audio_device/drivers/jack/driver.cpp", '#include "audio_engine/mixer.h"', True),
    ("audio_engine/down.h", '#include "audio_device/device.h"', False),
    ("audio_engine/library.h", '#include <webrtc/common.h>', False),
    ("app/top.cpp", '#include "bridge/websocket_interface.h"', False),
    ("session/own.h", '#include "session/session.h"', False),
    ("transfer/notes.txt", '#include "app/conductor.h"', False),
    ("tests/kit/any_test.cpp", '#include "app/conductor.h"', False),
]


def SelfTest():
    with tempfile.TemporaryDirectory() as root:
        for path, line, _ in SELF_TEST_CASES:
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write("// first line\n" + line + "\n")
        found = sorted(v.split(":")[0] for v in Violations(root))
    expected = sorted(path for path, _, bad in SELF_TEST_CASES if bad)
    if found != expected:
        print("self-test: found %s, expected %s" % (found, expected))
        return 1
    print("self-test: %d cases right" % len(SELF_TEST_CASES))
    return 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return SelfTest()
    if len(sys.argv) != 2:
        print("usage: check_includes.py <source root> | --self-test")
        return 2
    found = list(Violations(sys.argv[1]))
    for line in found:
        print(line)
    if found:
        print("%d include(s) against the folder order" % len(found))
        return 1
    print("folder order kept")
    return 0


if __name__ == "__main__":
    sys.exit(main())
