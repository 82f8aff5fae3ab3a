#!/usr/bin/env python3
"""Unpacks and checks the service image saved by scripts/package.sh as an OCI archive.

    oci_image.py unpack ARCHIVE DEST [ARCH]
                                       the image of linux/ARCH (amd64 by default) in the
                                       archive's index: root filesystem into DEST/rootfs,
                                       configuration into DEST/config.json
    oci_image.py platforms ARCHIVE     the platforms of the archive's images, one a line
    oci_image.py check DEST BINARY LICENSE
                                       the configuration starts the service as uid 65532 on
                                       port 8080; the root filesystem holds BINARY (byte for
                                       byte) and LICENSE, no shell, and nothing that uid
                                       65532 could change or that raises privileges

Exits 1 with the reasons when a check fails.
"""

import gzip
import hashlib
import io
import json
import os
import stat
import sys
import tarfile

SERVICE = "/usr/bin/validate_token"
USER = "65532:65532"
SHELLS = ("bin/sh", "bin/bash", "bin/dash", "bin/busybox", "usr/bin/sh", "usr/bin/bash",
          "usr/bin/dash", "usr/bin/busybox")


def blob(archive: tarfile.TarFile, digest: str) -> bytes:
    algorithm, _, value = digest.partition(":")
    data = archive.extractfile(f"blobs/{algorithm}/{value}").read()
    if hashlib.new(algorithm, data).hexdigest() != value:
        raise SystemExit(f"blob {digest} does not match its digest")
    return data


INDEX = "application/vnd.oci.image.index.v1+json"


def images(archive: tarfile.TarFile) -> list[dict]:
    """The archive's image manifests' descriptors, through the index that lists them: the
    archive's own (index.json) or one it points to (a multi-platform image)."""
    index = json.loads(archive.extractfile("index.json").read())
    if len(index["manifests"]) != 1:
        raise SystemExit(f"expected one image or index, found {len(index['manifests'])}")
    entry = index["manifests"][0]
    if entry.get("mediaType") != INDEX:
        return [entry]
    return json.loads(blob(archive, entry["digest"]))["manifests"]


def platform(descriptor: dict) -> str:
    p = descriptor.get("platform", {})
    return f"{p.get('os')}/{p.get('architecture')}"


def unpack(path: str, dest: str, arch: str = "amd64"):
    rootfs = os.path.join(dest, "rootfs")
    os.makedirs(rootfs)
    with tarfile.open(path) as archive:
        found = images(archive)
        chosen = [d for d in found if platform(d) == f"linux/{arch}"]
        if len(found) == 1 and "platform" not in found[0]:
            chosen = found  # a single image, whose configuration names its platform
        if len(chosen) != 1:
            raise SystemExit(f"expected one linux/{arch} image in {path}, "
                             f"found {[platform(d) for d in found]}")
        manifest = json.loads(blob(archive, chosen[0]["digest"]))
        config = blob(archive, manifest["config"]["digest"])
        described = json.loads(config)
        if (described.get("os"), described.get("architecture")) != ("linux", arch):
            raise SystemExit(f"the linux/{arch} image's configuration says "
                             f"{described.get('os')}/{described.get('architecture')}")
        with open(os.path.join(dest, "config.json"), "wb") as f:
            f.write(config)
        for layer in manifest["layers"]:
            data = blob(archive, layer["digest"])
            if layer["mediaType"].endswith("+gzip"):
                data = gzip.decompress(data)
            extract_layer(data, rootfs)


def extract_layer(data: bytes, rootfs: str):
    with tarfile.open(fileobj=io.BytesIO(data)) as layer:
        members = layer.getmembers()
        for m in members:
            name = os.path.normpath(m.name)
            if name.startswith(("/", "..")) or os.path.basename(name).startswith(".wh."):
                raise SystemExit(f"unexpected layer entry {m.name!r}")
        # Owners and modes as in the image (this runs as root).
        layer.extractall(rootfs, members=members, numeric_owner=True)


def check(dest: str, binary: str, license_file: str) -> list[str]:
    faults = []
    with open(os.path.join(dest, "config.json"), encoding="utf-8") as f:
        config = json.load(f)["config"]
    start = (config.get("Entrypoint") or []) + (config.get("Cmd") or [])
    if start != [SERVICE]:
        faults.append(f"the image starts {start}, not [{SERVICE!r}]")
    if config.get("User") != USER:
        faults.append(f"the image runs as {config.get('User')!r}, not {USER!r}")
    if "8080/tcp" not in (config.get("ExposedPorts") or {}):
        faults.append("the image does not expose 8080/tcp")

    rootfs = os.path.join(dest, "rootfs")
    for expected, inside in ((binary, SERVICE),
                             (license_file, "/usr/share/doc/validate-token/LICENSE")):
        try:
            with open(expected, "rb") as a, open(rootfs + inside, "rb") as b:
                if a.read() != b.read():
                    faults.append(f"{inside} differs from {expected}")
        except FileNotFoundError as e:
            faults.append(f"missing: {e.filename}")
    for shell in SHELLS:
        if os.path.lexists(os.path.join(rootfs, shell)):
            faults.append(f"the image holds a shell: /{shell}")
    for top, dirs, files in os.walk(rootfs):
        for name in dirs + files:
            path = os.path.join(top, name)
            st = os.lstat(path)
            shown = "/" + os.path.relpath(path, rootfs)
            if st.st_uid != 0 or st.st_gid != 0:
                faults.append(f"{shown} is owned by {st.st_uid}:{st.st_gid}, not root")
            if not stat.S_ISLNK(st.st_mode) and st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
                faults.append(f"{shown} is writable by others ({stat.filemode(st.st_mode)})")
            if st.st_mode & (stat.S_ISUID | stat.S_ISGID):
                faults.append(f"{shown} is set-id ({stat.filemode(st.st_mode)})")
    return faults


def main(argv: list[str]) -> int:
    if len(argv) in (3, 4) and argv[0] == "unpack":
        unpack(*argv[1:])
        return 0
    if len(argv) == 2 and argv[0] == "platforms":
        with tarfile.open(argv[1]) as archive:
            print("\n".join(platform(d) for d in images(archive)))
        return 0
    if len(argv) == 4 and argv[0] == "check":
        faults = check(*argv[1:])
        for fault in faults:
            print(f"image: {fault}", file=sys.stderr)
        return 1 if faults else 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
