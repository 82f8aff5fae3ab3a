"""scripts/arm64_toolchain.sh: libc6:arm64 counts as installed only at this machine's libc6
version exactly, as the two architectures must share it; a version it only starts with is
another version."""

import subprocess
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "arm64_toolchain.sh"


def dpkg_has(state: str, version: str) -> bool:
    r = subprocess.run(["bash", "-c", 'source "$1" && dpkg_has "$2" "$3"', "bash", str(SCRIPT),
                        state, version], capture_output=True, text=True)
    if r.returncode not in (0, 1):
        raise AssertionError(f"dpkg_has exited {r.returncode}: {r.stderr}")
    return r.returncode == 0


class dpkg_has_test(unittest.TestCase):
    def test_states(self):
        pinned = "2.36-9+deb12u13"
        cases = [
            # dpkg-query's status and version, the version wanted ("" for any), installed?
            (f"install ok installed {pinned}", pinned, True),
            ("install ok installed 2.36-9+deb12u1", pinned, False),
            (f"install ok installed {pinned}.1", pinned, False),
            ("install ok installed 2.36-9+deb12u13", "2.36-9+deb12u1", False),
            ("install ok installed 2.36-9*deb12u13", pinned, False),
            (f"deinstall ok config-files {pinned}", pinned, False),
            ("", pinned, False),
            ("install ok installed 3.0.17-1~deb12u2", "", True),
            ("install ok installed ", "", True),
            ("deinstall ok config-files 3.0.17-1~deb12u2", "", False),
            ("", "", False),
        ]
        for state, version, installed in cases:
            with self.subTest(state=state, version=version):
                self.assertEqual(dpkg_has(state, version), installed)


if __name__ == "__main__":
    unittest.main()
