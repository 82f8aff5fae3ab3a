"""scripts/check_scanner.sh: the scanner, offline, on a made-up root filesystem with two Debian
packages, held to bills of materials that name them, fewer or others; and its self-check (the
check must fail without each release file) must run and pass."""

import json
import subprocess
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
PACKAGES = {"libc6": ("2.36-9+deb12u13", "glibc"), "libssl3": ("3.0.17-1~deb12u2", "openssl")}
URL = "pkg:deb/debian/{}@{}?arch=amd64&distro=debian-12"


def make_rootfs(root: Path):
    (root / "etc").mkdir(parents=True)
    (root / "etc/os-release").write_text(
        'PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nNAME="Debian GNU/Linux"\n'
        'VERSION_ID="12"\nVERSION_CODENAME=bookworm\nID=debian\n')
    (root / "etc/debian_version").write_text("12.11\n")
    (root / "var/lib/dpkg").mkdir(parents=True)
    (root / "var/lib/dpkg/status").write_text("".join(
        f"Package: {name}\nStatus: install ok installed\nArchitecture: amd64\n"
        f"Source: {source}\nVersion: {version}\nDescription: {name}\n\n"
        for name, (version, source) in PACKAGES.items()))


def bom(named: dict[str, str]) -> dict:
    return {"components": [
        {"name": name, "version": version,
         "purl": URL.format(name, version.replace("+", "%2B")),
         "evidence": {"occurrences": [{"location": f"/usr/lib/x86_64-linux-gnu/{name}.so"}]}}
        for name, version in named.items()]}


class check_scanner_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.rootfs = Path(cls.folder.name) / "rootfs"
        make_rootfs(cls.rootfs)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def check(self, named: dict[str, str]) -> subprocess.CompletedProcess:
        path = Path(self.folder.name) / "bom.json"
        path.write_text(json.dumps(bom(named)))
        return subprocess.run(["bash", "scripts/check_scanner.sh", str(self.rootfs), str(path)],
                              cwd=ROOT, capture_output=True, text=True, timeout=600)

    def test_passes_where_the_bom_names_every_package_and_fails_without_a_release_file(self):
        run = self.check({name: version for name, (version, _) in PACKAGES.items()})
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        for file in ("/etc/debian_version", "/etc/os-release"):
            self.assertIn(f"without {file} it fails:", run.stdout)

    def test_fails_where_the_bom_and_the_scan_disagree(self):
        libc, _ = PACKAGES["libc6"]
        cases = [  # (named in the BOM, the complaint expected)
            ({"libc6": libc}, "the scanner names pkg:deb/debian/libssl3@3.0.17-1~deb12u2"),
            ({"libc6": libc, "libssl3": PACKAGES["libssl3"][0], "openssl": "3.0.0"},
             "the scanner does not name openssl 3.0.0"),
        ]
        for named, complaint in cases:
            with self.subTest(named=named):
                run = self.check(named)
                self.assertNotEqual(run.returncode, 0, run.stdout)
                self.assertIn(complaint, run.stderr)


if __name__ == "__main__":
    unittest.main()
