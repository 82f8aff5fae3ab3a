#!/usr/bin/env python3
"""Archives whose bytes depend only on what they hold, for the release artefacts.

    reproducible_archive.py zip OUT DIR    DIR's files into the zip OUT, under DIR's name
    reproducible_archive.py tar ARCHIVE    rewrites the tar ARCHIVE in place (an OCI archive
                                           as podman saves it), each entry's content kept

Entries are sorted by name, owned by 0:0 with no user or group names, dated SOURCE_DATE_EPOCH
(the last commit's time), and keep only whether they are executable: 0755 or 0644.
"""

import os
import stat
import sys
import tarfile
import time
import zipfile


def epoch() -> int:
    return int(os.environ["SOURCE_DATE_EPOCH"])


def mode_of(path_mode: int, is_dir: bool) -> int:
    return 0o755 if is_dir or path_mode & 0o111 else 0o644


def write_zip(out: str, folder: str):
    top = os.path.basename(os.path.normpath(folder))
    # Zip times are local calendar times from 1980 on, without a zone: UTC is taken.
    when = time.gmtime(max(epoch(), 315532800))[:6]
    entries = []
    for parent, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(parent, name)
            entries.append((os.path.join(top, os.path.relpath(path, folder)), path))
    with zipfile.ZipFile(out + ".part", "w") as archive:
        for name, path in sorted(entries):
            is_dir = os.path.isdir(path)
            info = zipfile.ZipInfo(name + ("/" if is_dir else ""), when)
            info.create_system = 3  # Unix, so that the mode below is read
            kind = stat.S_IFDIR if is_dir else stat.S_IFREG
            info.external_attr = (kind | mode_of(os.stat(path).st_mode, is_dir)) << 16
            if is_dir:
                archive.writestr(info, b"")
            else:
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(path, "rb") as f:
                    archive.writestr(info, f.read(), compresslevel=9)
    os.replace(out + ".part", out)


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
