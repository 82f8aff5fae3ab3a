"""The reproducibility checks: reproducible_zip and reproducible_tar (scripts/dist_files.sh) make
the same bytes of the same content whatever the files' times, modes, owners and order on disk; scripts/check_reproducible.sh
passes a build that is made again byte for byte and fails one that is not, on a made-up
repository whose package.sh writes a small dist/."""

import io
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
ARCHIVES = ROOT / "scripts" / "dist_files.sh"
EPOCH = 1700000000
# The same content twice, laid down in another order, with other times and modes.
LAYOUTS = [
    {"top/run": (0o755, 1000), "top/notes.txt": (0o644, 2000), "top/sub/data": (0o644, 3000)},
    {"top/sub/data": (0o600, 9000), "top/run": (0o700, 5), "top/notes.txt": (0o640, 77)},
]


def content(name: str) -> bytes:
    return b"#!/bin/sh\n" if name.endswith("run") else name.encode() * 50


def lay_down(folder: Path, layout: dict) -> Path:
    for name, (mode, mtime) in layout.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content(name))
        path.chmod(mode)
        os.utime(path, (mtime, mtime))
    return folder / "top"


def archive(kind: str, *args: str, check=True) -> subprocess.CompletedProcess:
    """reproducible_KIND ARGS..., as package.sh calls it."""
    return subprocess.run(["bash", "-euc", f'source "$0"; reproducible_{kind} "$@"', str(ARCHIVES),
                           *args], check=check, capture_output=True, text=True,
                          env=dict(os.environ, SOURCE_DATE_EPOCH=str(EPOCH)))


def a_tar(layout: dict, owner: int) -> bytes:
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w") as tar:
        for name, (mode, mtime) in layout.items():
            info = tarfile.TarInfo(name)
            info.size, info.mode, info.mtime = len(content(name)), mode, mtime
            info.uid = info.gid = owner
            info.uname = info.gname = f"user{owner}"
            tar.addfile(info, io.BytesIO(content(name)))
    return out.getvalue()


class archive_test(unittest.TestCase):
    def setUp(self):
        self.folder = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.folder)

    def test_zip(self):
        made = []
        for i, layout in enumerate(LAYOUTS):
            out = self.folder / f"{i}.zip"
            archive("zip", str(out), str(lay_down(self.folder / str(i), layout)))
            made.append(out.read_bytes())
        self.assertEqual(made[0], made[1])
        with zipfile.ZipFile(io.BytesIO(made[0])) as z:
            entries = [(i.filename, i.external_attr >> 16 & 0o777, i.date_time)
                       for i in z.infolist()]
            self.assertEqual(z.read("top/sub/data"), content("top/sub/data"))
        when = (2023, 11, 14, 22, 13, 20)  # EPOCH in UTC
        self.assertEqual(entries, [("top/", 0o755, when), ("top/notes.txt", 0o644, when),
                                   ("top/run", 0o755, when), ("top/sub/", 0o755, when),
                                   ("top/sub/data", 0o644, when)])

    def test_tar(self):
        made = []
        for i, layout in enumerate(LAYOUTS):
            out = self.folder / f"{i}.tar"
            out.write_bytes(a_tar(layout, owner=1000 + i))
            archive("tar", str(out))
            made.append(out.read_bytes())
        self.assertEqual(made[0], made[1])
        with tarfile.open(fileobj=io.BytesIO(made[0])) as tar:
            entries = [(m.name, m.mode, m.mtime, m.uid, m.uname) for m in tar.getmembers()]
        self.assertEqual(entries, [("top/notes.txt", 0o644, EPOCH, 0, ""),
                                   ("top/run", 0o755, EPOCH, 0, ""),
                                   ("top/sub/data", 0o644, EPOCH, 0, "")])

    def test_tar_with_a_link_is_refused(self):
        out = self.folder / "link.tar"
        with tarfile.open(out, "w") as tar:
            info = tarfile.TarInfo("top/link")
            info.type, info.linkname = tarfile.SYMTYPE, "elsewhere"
            tar.addfile(info)
        before = out.read_bytes()
        run = archive("tar", str(out), check=False)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("unexpected entry", run.stderr)
        self.assertIn("top/link -> elsewhere", run.stderr)
        self.assertEqual(out.read_bytes(), before)


# A package.sh that writes dist/ the same way each time; a case adds a line that does not.
FAKE_PACKAGE = "set -e\nmkdir -p dist\necho fixed > dist/a.txt\necho fixed > dist/b.bin\n"


class check_reproducible_test(unittest.TestCase):
    def repository(self, unstable: str = "") -> Path:
        """A repository with the check and a package.sh of its own, built once into dist/."""
        repo = Path(tempfile.mkdtemp()) / "repo"
        self.addCleanup(shutil.rmtree, repo.parent)
        (repo / "scripts").mkdir(parents=True)
        shutil.copy(ROOT / "scripts" / "check_reproducible.sh", repo / "scripts")
        (repo / "scripts" / "package.sh").write_text(FAKE_PACKAGE + unstable)
        # Nothing to install here: diffoscope is only there to say how files differ.
        (repo / "scripts" / "install_missing.sh").write_text("install_missing() { :; }\n")
        (repo / ".gitignore").write_text("dist/\n")
        git = ["git", "-C", str(repo), "-c", "user.name=t", "-c", "user.email=t@t"]
        subprocess.run(git[:3] + ["init", "-q"], check=True)
        subprocess.run(git + ["add", "-A"], check=True)
        subprocess.run(git + ["commit", "-qm", "fixture"], check=True)
        subprocess.run(["bash", "scripts/package.sh"], cwd=repo, check=True)
        return repo

    def check(self, repo: Path) -> subprocess.CompletedProcess:
        return subprocess.run(["bash", "scripts/check_reproducible.sh", "dist"], cwd=repo,
                              capture_output=True, text=True, timeout=120)

    def test_a_build_made_again_byte_for_byte_passes(self):
        run = self.check(self.repository())
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("the comparison sees one byte of a.txt changed", run.stdout)
        self.assertIn("byte for byte the first's", run.stdout)

    def test_fails(self):
        cases = [  # (what package.sh does otherwise from build to build, the complaint expected)
            ("date +%s%N > dist/b.bin", "the second build differs in: b.bin"),
            ('touch "dist/extra-$(date +%s%N)"', "the builds made different files"),
        ]
        for unstable, complaint in cases:
            with self.subTest(unstable=unstable):
                run = self.check(self.repository(unstable))
                self.assertNotEqual(run.returncode, 0, run.stdout)
                self.assertIn(complaint, run.stderr)

    def test_refuses_a_checkout_with_uncommitted_changes(self):
        repo = self.repository()
        (repo / "scripts" / "package.sh").write_text(FAKE_PACKAGE + "echo changed\n")
        run = self.check(repo)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("uncommitted changes", run.stderr)


if __name__ == "__main__":
    unittest.main()
