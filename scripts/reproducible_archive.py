#!/usr/bin/env python3
"""Archives whose bytes depend only on what they hold, for the release artefacts.

    reproducible_archive.py zip OUT DIR    DIR's files into the zip OUT, under DIR's name
    reproducible_archive.py tar ARCHIVE    rewrites the tar ARCHIVE in place (an OCI archive
                                           as podman saves it), each entry's content kept

Entries are sorted by name, dated SOURCE_DATE_EPOCH (the last commit's time), and keep only
whether they are executable: 0755 or 0644; a tar's are owned by 0:0 with no user or group
names. The zip is Info-ZIP's, made so by Debian's strip-nondeterminism (which has no handler
for a plain tar, hence the tar half here).
"""

import os
import subprocess
import sys
import tarfile


def epoch() -> int:
    return int(os.environ["SOURCE_DATE_EPOCH"])


def mode_of(path_mode: int, is_dir: bool) -> int:
    return 0o755 if is_dir or path_mode & 0o111 else 0o644


def write_zip(out: str, folder: str):
    out, folder = os.path.abspath(out), os.path.normpath(folder)
    part = out + ".part.zip"
    if os.path.exists(part):
        os.remove(part)
    # -X: no owners and no extra times; the order and the modes are strip-nondeterminism's.
    subprocess.run(["zip", "-q", "-X", "-9", "-r", part, os.path.basename(folder)],
                   cwd=os.path.dirname(folder) or ".", check=True)
    subprocess.run(["strip-nondeterminism", "--type", "zip", "--timestamp", str(epoch()), part],
                   check=True)
    os.replace(part, out)


def rewrite_tar(path: str):
    with tarfile.open(path) as source, tarfile.open(path + ".part", "w",
                                                    format=tarfile.USTAR_FORMAT) as out:
        for member in sorted(source.getmembers(), key=lambda m: m.name):
            if not (member.isfile() or member.isdir()):
                raise SystemExit(f"{path}: unexpected entry {member.name!r}")
            member.mtime = epoch()
            member.uid = member.gid = 0
            member.uname = member.gname = ""
            member.mode = mode_of(member.mode, member.isdir())
            out.addfile(member, source.extractfile(member) if member.isfile() else None)
    os.replace(path + ".part", path)


def main(argv: list[str]) -> int:
    if len(argv) == 3 and argv[0] == "zip":
        write_zip(argv[1], argv[2])
    elif len(argv) == 2 and argv[0] == "tar":
        rewrite_tar(argv[1])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
