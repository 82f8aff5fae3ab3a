"""scripts/sbom.py check-scan: a scanner's report on an image must name the image's release and
exactly the packages its bill of materials names, no more and no fewer. Made-up reports on a
made-up image; no scanner runs."""

import contextlib
import io
import json
import os
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
import sbom  # noqa: E402

LIBC = "pkg:deb/debian/libc6@2.36-9%2Bdeb12u13?arch=amd64&distro=debian-12"
SSL = "pkg:deb/debian/libssl3@3.0.17-1~deb12u2?arch=amd64&distro=debian-12"
HELPER = "pkg:generic/helper@1.0"  # a component from outside Debian


def component(purl: str, location: str) -> dict:
    name, version, _ = sbom.deb_package(purl) or ("helper", "1.0", "")
    return {"name": name, "version": version, "purl": purl,
            "evidence": {"occurrences": [{"location": location}]}}


BOM = [component(LIBC, "/usr/lib/x86_64-linux-gnu/libc.so.6"),
       component(SSL, "/usr/lib/x86_64-linux-gnu/libssl.so.3"),
       component("pkg:deb/debian/libboost1.81-dev@1.81.0-5?arch=amd64&distro=debian-12",
                 sbom.SERVICE)]  # compiled in: no scanner sees it


class check_scan_test(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = self.folder.name
        os.makedirs(f"{self.root}/image/etc")
        with open(f"{self.root}/image/etc/os-release", "w") as f:
            f.write('ID=debian\nVERSION_ID="12"\n')
        with open(f"{self.root}/image/etc/debian_version", "w") as f:
            f.write("12.11\n")

    def tearDown(self):
        self.folder.cleanup()

    def faults(self, bom: list, scanned: list) -> list:
        found = [{"type": "operating-system", "name": "debian", "version": "12.11"}]
        found += [{"type": "library", "purl": p} for p in scanned]
        for name, content in (("bom", {"components": bom}), ("scan", {"components": found})):
            with open(f"{self.root}/{name}.json", "w") as f:
                json.dump(content, f)
        with contextlib.redirect_stdout(io.StringIO()):
            return sbom.check_scan(f"{self.root}/image", f"{self.root}/bom.json",
                                   f"{self.root}/scan.json")

    def test_scans(self):
        with_helper = BOM + [component(HELPER, "/usr/bin/helper")]
        ok = None
        cases = [
            # what the BOM names, what the scanner names, a word of the expected complaint
            (BOM, [LIBC, SSL], ok),
            (BOM, [LIBC.replace("%2B", "+"), SSL], ok),
            (BOM, [LIBC, SSL, "pkg:deb/debian/openssl@3.0.0"],
             "names pkg:deb/debian/openssl@3.0.0, which the BOM does not"),
            (BOM, [LIBC], "does not name libssl3"),
            (BOM, [LIBC.replace("u13", "u1"), SSL], "does not name libc6"),
            (BOM, [LIBC.replace("amd64", "arm64"), SSL], "does not name libc6"),
            (with_helper, [LIBC, SSL, HELPER], ok),
            (with_helper, [LIBC, SSL, "pkg:npm/left-pad@1.3.0"], "does not name helper"),
            (with_helper, [LIBC, SSL], "does not name helper"),
            (BOM, [LIBC, SSL, HELPER], "names pkg:generic/helper@1.0, which the BOM does not"),
        ]
        for bom, scanned, complaint in cases:
            with self.subTest(bom=[c["name"] for c in bom], scanned=scanned):
                faults = self.faults(bom, scanned)
                if complaint is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertIn(complaint, " ".join(faults))


if __name__ == "__main__":
    unittest.main()
