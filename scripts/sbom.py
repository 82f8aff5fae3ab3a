#!/usr/bin/env python3
"""Writes and checks the CycloneDX 1.6 JSON bills of materials of the release artefacts.

    sbom.py deb MAP OUT [ARCH]    the Debian package: the service and what its link (MAP, the
                                  linker's map file) and its headers (Boost) put in the binary;
                                  ARCH (amd64 by default) as Debian names the architecture
    sbom.py windows MAP OUT       the Windows zip: the same for the .exe, with the static
                                  runtime (libstdc++, libgcc, winpthreads, the mingw-w64 CRT)
    sbom.py image MAP ROOTFS OUT [ARCH]
                                  the image (of ARCH): the service, what is compiled into it, and the
                                  Debian package of every other ELF file in ROOTFS; copies
                                  this machine's /etc/os-release and /etc/debian_version
                                  (base-files) into ROOTFS, so that scanners know the release;
                                  writes ROOTFS/var/lib/dpkg/status.d/<package> (the package's
                                  dpkg record) and <package>.md5sums (its files in the image)
                                  and ROOTFS/usr/share/doc/<package>/copyright
    sbom.py check SCHEMA_DIR BOM...
                                  each BOM against the CycloneDX 1.6 schema in SCHEMA_DIR
                                  (needs python3-jsonschema), and naming commit VT_COMMIT
                                  when that is set
    sbom.py check-image ROOTFS BOM
                                  the BOM against what ROOTFS holds: every ELF file but the
                                  service named by a component, every file a component names
                                  present with its package's checksum, a dpkg record in
                                  status.d for each Debian package and none for any other,
                                  and the release files naming the release of the packages
    sbom.py check-scan ROOTFS BOM SCAN
                                  a scanner's CycloneDX report (SCAN) on ROOTFS: it names the
                                  operating system of ROOTFS's release files, and every
                                  package the image holds (status.d) as a pkg:deb/debian/ URL
                                  of the version the BOM gives, and no other

The project's version and the commit come from VT_VERSION and VT_COMMIT, the time from
SOURCE_DATE_EPOCH, so the same sources give the same bytes. Every component is a Debian
package of this machine (dpkg -S), named with its package URL. Exits 1 with the reasons when a
check fails.
"""

import datetime
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import urllib.parse
import uuid

SERVICE = "/usr/bin/validate_token"
EXE = "validate_token.exe"
PROJECT = "validate-token"
BOOST_HEADER = "/usr/include/boost/version.hpp"
STATUS_D = "var/lib/dpkg/status.d"
# What scanners read to learn the release: without them they name no operating system, and the
# packages' URLs match no advisory. Regular files in the image (on Debian os-release links to
# /usr/lib/os-release, which a scanner may not follow).
RELEASE_FILES = ("/etc/os-release", "/etc/debian_version")

# The licence of each Debian package whose files end up in an artefact, as an SPDX expression;
# the package's copyright file (shipped beside the artefact) has the details. A package not
# named here stops the build: name its licence first.
LICENSES = {
    "libc6": "LGPL-2.1-or-later",
    "libc6-dev": "LGPL-2.1-or-later",
    "libssl3": "Apache-2.0",
    "libstdc++6": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "libgcc-s1": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "libgcc-12-dev": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "libboost-dev": "BSL-1.0",  # the Boost headers, of whichever version the build uses
    "libc6-dev-arm64-cross": "LGPL-2.1-or-later",
    "libgcc-12-dev-arm64-cross": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "base-files": "GPL-2.0-or-later",
    "g++-mingw-w64-x86-64-posix": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "gcc-mingw-w64-x86-64-posix": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "mingw-w64-x86-64-dev": "ZPL-2.1 AND MIT AND BSD-3-Clause",
}


def run(*args: str) -> str:
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def debian_package(path: str) -> str:
    """The Debian package that installed path (or the file it links to), with its architecture
    where dpkg gives one (libc6:amd64): with a second architecture installed, the bare name of
    a library package names two."""
    for candidate in (path, os.path.realpath(path)):
        result = subprocess.run(["dpkg-query", "-S", candidate], capture_output=True, text=True)
        if result.returncode == 0:
            return result.stdout.split(": ", 1)[0].split(",", 1)[0]
    raise SystemExit(f"no Debian package holds {path}")


def bare(package: str) -> str:
    """The package's name without its architecture: libc6 for libc6:amd64."""
    return package.split(":", 1)[0]


def package_field(package: str, field: str) -> str:
    return run("dpkg-query", "-W", f"-f=${{{field}}}", package)


def distro(root: str = "") -> str:
    """The release in a package URL's distro qualifier, from root's os-release: debian-12."""
    with open(root + "/etc/os-release", encoding="utf-8") as f:
        fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    return f"{fields['ID']}-{fields['VERSION_ID'].strip(chr(34))}"


def purl(package: str, version: str, arch: str) -> str:
    quoted = urllib.parse.quote(version, safe="")
    return f"pkg:deb/debian/{package}@{quoted}?arch={arch}&distro={distro()}"


def license_of(package: str) -> list[dict]:
    if re.fullmatch(r"libboost[0-9.]+-dev", package):
        package = "libboost-dev"
    if package not in LICENSES:
        raise SystemExit(f"{package} is not in the licence table of scripts/sbom.py: add it")
    expression = LICENSES[package]
    if " " in expression:
        return [{"expression": expression}]
    return [{"license": {"id": expression}}]


def component(package: str, locations: list[str], description: str) -> dict:
    version = package_field(package, "Version")
    ref = purl(bare(package), version, package_field(package, "Architecture"))
    return {
        "type": "library",
        "bom-ref": ref,
        "name": bare(package),
        "version": version,
        "description": description,
        "licenses": license_of(bare(package)),
        "purl": ref,
        "evidence": {"occurrences": [{"location": loc} for loc in sorted(set(locations))]},
    }


def linked_files(map_file: str) -> list[str]:
    """The archives and objects from outside the build that the linker's map says it took."""
    taken = set()
    with open(map_file, encoding="utf-8", errors="replace") as f:
        for line in f:
            member = re.match(r"^(/\S+\.a)\(", line)  # archive member included
            load = re.match(r"^LOAD (/\S+\.o)$", line.rstrip("\n"))  # object file loaded
            for m in (member, load):
                if m:
                    taken.add(os.path.normpath(m.group(1)))
    return sorted(taken)


def compiled_in(map_file: str, binary: str) -> list[dict]:
    """Components in the binary: the static parts of the link and the Boost headers."""
    by_package: dict[str, list[str]] = {}
    for path in linked_files(map_file):
        by_package.setdefault(debian_package(path), []).append(binary)
    boost = debian_package(BOOST_HEADER)
    with open(BOOST_HEADER, encoding="utf-8") as f:
        number = int(re.search(r"#define BOOST_VERSION (\d+)", f.read()).group(1))
    described = {
        boost: f"Boost {number // 100000}.{number // 100 % 1000}.{number % 100} headers "
               "(Asio, Beast, System), compiled in",
    }
    components = [component(boost, [binary], described[boost])]
    for package, locations in sorted(by_package.items()):
        if package != boost:
            components.append(component(package, locations, "statically linked into the program"))
    return components


def bom(kind: str, components: list[dict]) -> dict:
    version = os.environ["VT_VERSION"]
    commit = os.environ["VT_COMMIT"]
    epoch = int(os.environ["SOURCE_DATE_EPOCH"])
    root = f"pkg:generic/{PROJECT}@{version}"
    return {
        "bomFormat": "CycloneDX",
        "specVersion": "1.6",
        "serialNumber": f"urn:uuid:{uuid.uuid5(uuid.NAMESPACE_URL, f'{root}#{commit}/{kind}')}",
        "version": 1,
        "metadata": {
            "timestamp": datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
                                  .strftime("%Y-%m-%dT%H:%M:%SZ"),
            "component": {
                "type": "application",
                "bom-ref": root,
                "name": PROJECT,
                "version": version,
                "description": f"HTTP service that checks HMAC-signed JSON Web Tokens: {kind}",
                "licenses": [{"license": {"id": "Apache-2.0"}}],
                "purl": root,
                "properties": [{"name": "vcs:commit", "value": commit}],
            },
        },
        "components": components,
        "dependencies": [
            {"ref": root, "dependsOn": [c["bom-ref"] for c in components]},
        ] + [{"ref": c["bom-ref"]} for c in components],
    }


def write(path: str, document: dict):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(document, f, indent=2, sort_keys=True)
        f.write("\n")


def elf_files(rootfs: str) -> list[str]:
    """Every regular ELF file in rootfs, as an absolute path inside it."""
    found = []
    for top, _, files in os.walk(rootfs):
        for name in files:
            path = os.path.join(top, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    if f.read(4) == b"\x7fELF":
                        found.append("/" + os.path.relpath(path, rootfs))
    return sorted(found)


def md5(path: str) -> str:
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def debian_md5(package: str, path: str) -> str:
    """The checksum the package's own list gives for path (as installed, /usr merged or not);
    for a configuration file, the one its record gives."""
    with open(run("dpkg-query", "--control-path", package, "md5sums").strip(),
              encoding="utf-8") as f:
        sums = {name.rstrip("\n"): value for value, name in (line.split("  ", 1) for line in f)}
    for line in package_field(package, "Conffiles").split("\n"):
        if line.strip():
            name, value = line.split()[:2]
            sums[name.lstrip("/")] = value
    for candidate in (path, os.path.realpath(path)):
        name = candidate.lstrip("/")
        for variant in (name, name.removeprefix("usr/"), "usr/" + name):
            if variant in sums:
                return sums[variant]
    raise SystemExit(f"{package} lists no checksum for {path}")


def image(map_file: str, rootfs: str) -> list[dict]:
    by_package: dict[str, list[str]] = {}
    for inside in elf_files(rootfs):
        if inside != SERVICE:
            by_package.setdefault(debian_package(inside), []).append(inside)
    for inside in RELEASE_FILES:
        shutil.copyfile(inside, rootfs + inside)
        by_package.setdefault(debian_package(inside), []).append(inside)
    status_d = os.path.join(rootfs, STATUS_D)
    os.makedirs(status_d, exist_ok=True)
    components = compiled_in(map_file, SERVICE)
    for package, files in sorted(by_package.items()):
        what = ("the release files" if set(files) <= set(RELEASE_FILES)
                else "shared library in the image")
        components.append(component(package, files, what))
        # What a scanner reads in an image without a dpkg database: the package's record and
        # Debian's checksums of its files that the image holds.
        record = run("dpkg-query", "-s", package)
        with open(os.path.join(status_d, bare(package)), "w", encoding="utf-8") as f:
            f.write(record)
        with open(os.path.join(status_d, f"{bare(package)}.md5sums"), "w",
                  encoding="utf-8") as f:
            for inside in files:
                f.write(f"{debian_md5(package, inside)}  {inside.lstrip('/')}\n")
        doc = f"/usr/share/doc/{bare(package)}"
        os.makedirs(rootfs + doc, exist_ok=True)
        shutil.copyfile(f"{doc}/copyright", f"{rootfs}{doc}/copyright")
    return components


def check_schema(schema_dir: str, paths: list[str]) -> list[str]:
    import jsonschema  # python3-jsonschema, needed by this command only

    store = {}
    for name in os.listdir(schema_dir):
        if name.endswith(".schema.json"):
            with open(os.path.join(schema_dir, name), encoding="utf-8") as f:
                schema = json.load(f)
            # Found by $id, and by file name next to it, as the BOM schema refers to them.
            store[schema["$id"]] = schema
            store[urllib.parse.urljoin(schema["$id"], name)] = schema
    schema = store["http://cyclonedx.org/schema/bom-1.6.schema.json"]
    validator_class = jsonschema.validators.validator_for(schema)
    resolver = jsonschema.RefResolver.from_schema(schema, store=store)
    validator = validator_class(schema, resolver=resolver,
                                format_checker=validator_class.FORMAT_CHECKER)
    faults = []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            document = json.load(f)
        for error in validator.iter_errors(document):
            where = "/".join(str(p) for p in error.absolute_path)
            faults.append(f"{path}: {where}: {error.message}")
        if document.get("specVersion") != "1.6":
            faults.append(f"{path}: specVersion is {document.get('specVersion')!r}, not '1.6'")
        properties = document.get("metadata", {}).get("component", {}).get("properties", [])
        commit = {p["name"]: p["value"] for p in properties}.get("vcs:commit")
        if "VT_COMMIT" in os.environ and commit != os.environ["VT_COMMIT"]:
            faults.append(f"{path}: names commit {commit}, not {os.environ['VT_COMMIT']}")
    return faults


def check_image(rootfs: str, path: str) -> list[str]:
    with open(path, encoding="utf-8") as f:
        document = json.load(f)
    faults = []
    named = {}
    for c in document.get("components", []):
        for occurrence in c.get("evidence", {}).get("occurrences", []):
            named.setdefault(occurrence["location"], []).append(c)
    for inside in elf_files(rootfs):
        if inside != SERVICE and inside not in named:
            faults.append(f"{inside} is in the image but no component names it")
    status_d = os.path.join(rootfs, STATUS_D)
    records = set(os.listdir(status_d)) if os.path.isdir(status_d) else set()
    shipped = set()
    for c in document.get("components", []):
        locations = [o["location"] for o in c.get("evidence", {}).get("occurrences", [])]
        if locations == [SERVICE]:
            continue  # compiled into the service
        shipped.add(c["name"])
        sums = {}
        try:
            with open(os.path.join(status_d, f"{c['name']}.md5sums"), encoding="utf-8") as f:
                sums = {"/" + line.split("  ", 1)[1].rstrip("\n"): line.split("  ", 1)[0]
                        for line in f}
            with open(os.path.join(status_d, c["name"]), encoding="utf-8") as f:
                record = dict(re.findall(r"^(Package|Version): (.*)$", f.read(), re.M))
        except FileNotFoundError as e:
            faults.append(f"{c['name']}: no record {e.filename}")
            continue
        if record != {"Package": c["name"], "Version": c["version"]}:
            faults.append(f"{c['name']} {c['version']}: its record in the image says {record}")
        for inside in locations:
            if not os.path.isfile(rootfs + inside):
                faults.append(f"{c['name']} names {inside}, which the image does not hold")
            elif sums.get(inside) != md5(rootfs + inside):
                faults.append(f"{inside} differs from the checksum {c['name']}'s record gives")
    for extra in sorted(records - {n for s in shipped for n in (s, f"{s}.md5sums")}):
        faults.append(f"{STATUS_D}/{extra} is a record of no component")
    faults += check_release(rootfs, document)
    return faults


def check_release(rootfs: str, document: dict) -> list[str]:
    """The image names its release, and it is the one of every Debian package the BOM names."""
    missing = [f for f in RELEASE_FILES if not os.path.isfile(rootfs + f)]
    if missing:
        return [f"the image holds no {' nor '.join(missing)}: scanners cannot tell its release"]
    release = distro(rootfs)
    faults = []
    for c in document.get("components", []):
        qualifiers = urllib.parse.parse_qs(c.get("purl", "").partition("?")[2])
        if c.get("purl", "").startswith("pkg:deb/") and qualifiers.get("distro") != [release]:
            faults.append(f"{c['purl']} is not of the image's release {release}")
    return faults


def deb_package(url: str) -> tuple:
    """(name, version, architecture) of a pkg:deb/debian/ URL, however it quotes them; None
    for any other URL."""
    m = re.match(r"^pkg:deb/debian/([^@?]+)@([^?]+)\?(.*)$", url)
    if not m:
        return None
    qualifiers = urllib.parse.parse_qs(m.group(3))
    return (urllib.parse.unquote(m.group(1)), urllib.parse.unquote(m.group(2)),
            qualifiers.get("arch", [""])[0])


def package_key(url: str):
    """What a scanner's URL and the BOM's must share to name one package: the Debian package's
    name, version and architecture, however quoted; any other URL as it is written."""
    return deb_package(url) or url


def check_scan(rootfs: str, path: str, scan_path: str) -> list[str]:
    with open(path, encoding="utf-8") as f:
        document = json.load(f)
    with open(scan_path, encoding="utf-8") as f:
        scan = json.load(f)
    found = scan.get("components", [])
    faults = []
    systems = [(c.get("name"), c.get("version")) for c in found
               if c.get("type") == "operating-system"]
    try:
        with open(rootfs + "/etc/debian_version", encoding="utf-8") as f:
            expected = ("debian", f.read().strip())
        release = distro(rootfs)
    except FileNotFoundError as e:
        expected, release = None, None
        faults.append(f"the image holds no {e.filename.removeprefix(rootfs)}")
    if expected and not expected[1].startswith(release.removeprefix("debian-")):
        faults.append(f"/etc/debian_version {expected[1]} is not of os-release's {release}")
    if systems != [expected]:
        faults.append(f"the scanner reports the operating system {systems}"
                      + (f", not {[expected]}" if expected else ""))
    purls = sorted(c.get("purl", "") for c in found if c.get("type") != "operating-system")
    named = {package_key(p) for p in purls}
    wanted = set()
    for c in document.get("components", []):
        locations = [o["location"] for o in c.get("evidence", {}).get("occurrences", [])]
        if locations == [SERVICE]:
            print(f"scanner: {c['name']} is compiled into the service (this BOM names it)")
            continue
        package = package_key(c["purl"])
        wanted.add(package)
        if package not in named:
            faults.append(f"the scanner does not name {c['name']} {c['version']} "
                          f"as {c['purl']}")
    for p in purls:
        if package_key(p) not in wanted:
            faults.append(f"the scanner names {p}, which the BOM does not")
    if faults:
        faults.append(f"the scanner names {' '.join(purls)}")
    if not faults:
        print(f"scanner: {' '.join(systems[0])}; " + " ".join(purls))
    return faults


def kind(what: str, arch: list[str]) -> str:
    """What the BOM describes; other architectures than amd64 are named (and so get serial
    numbers of their own)."""
    return what if arch in ([], ["amd64"]) else f"{what}, {arch[0]}"


def main(argv: list[str]) -> int:
    command, args = (argv[0], argv[1:]) if argv else ("", [])
    if command == "deb" and len(args) in (2, 3):
        write(args[1], bom(kind("Debian package", args[2:]), compiled_in(args[0], SERVICE)))
    elif command == "windows" and len(args) == 2:
        write(args[1], bom("Windows x86-64 program", compiled_in(args[0], EXE)))
    elif command == "image" and len(args) in (3, 4):
        write(args[2], bom(kind("container image", args[3:]), image(args[0], args[1])))
    elif command == "check-scan" and len(args) == 3:
        faults = check_scan(*args)
        for fault in faults:
            print(f"scanner: {fault}", file=sys.stderr)
        return 1 if faults else 0
    elif command in ("check", "check-image") and len(args) >= 2:
        faults = (check_schema(args[0], args[1:]) if command == "check"
                  else check_image(*args) if len(args) == 2 else [f"usage: {command}"])
        for fault in faults:
            print(f"bill of materials: {fault}", file=sys.stderr)
        if faults:
            return 1
        verdict = "valid" if command == "check" else "names all the image holds"
        print(f"bill of materials: {' '.join(args[1:])} {verdict}")
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
