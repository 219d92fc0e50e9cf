"""Fetches the third-party corpus of the parser's differential test.

    python3 scripts/fetch_pycorpus.py scripts/pycorpus.txt .deps/pycorpus

Each line of the list names a package, its version, the SHA-256 of its
archive and the archive's address on PyPI's file host. An archive is
downloaded once into DEST/dl/, checked against its hash (a mismatch is an
error and the file is removed), and unpacked into DEST/src/NAME-VERSION/
(tar members through the "data" filter, so no link, device or path outside
the folder is created; zip members by name with the same check). Nothing of
the archives is run. Idempotent: unpacked packages are skipped.
"""

import hashlib
import pathlib
import shutil
import sys
import tarfile
import urllib.request
import zipfile


def fetch(url, sha256, path):
    if path.exists() and hashlib.sha256(path.read_bytes()).hexdigest() == sha256:
        return
    tmp = path.with_suffix(path.suffix + ".part")
    with urllib.request.urlopen(url, timeout=120) as r, open(tmp, "wb") as out:
        shutil.copyfileobj(r, out)
    digest = hashlib.sha256(tmp.read_bytes()).hexdigest()
    if digest != sha256:
        tmp.unlink()
        raise SystemExit(f"fetch_pycorpus: {path.name}: SHA-256 {digest}, expected {sha256}")
    tmp.replace(path)


def unpack(archive, dest):
    tmp = dest.with_name(dest.name + ".part")
    shutil.rmtree(tmp, ignore_errors=True)
    tmp.mkdir(parents=True)
    if archive.name.endswith((".tar.gz", ".tgz")):
        with tarfile.open(archive) as tf:
            tf.extractall(tmp, filter="data")
    elif archive.name.endswith((".whl", ".zip")):
        root = tmp.resolve()
        with zipfile.ZipFile(archive) as zf:
            for info in zf.infolist():
                target = (tmp / info.filename).resolve()
                if not target.is_relative_to(root):
                    raise SystemExit(f"fetch_pycorpus: {archive.name}: member outside the folder: {info.filename}")
                zf.extract(info, tmp)
    else:
        raise SystemExit(f"fetch_pycorpus: {archive.name}: unknown archive type")
    (tmp / ".complete").touch()
    shutil.rmtree(dest, ignore_errors=True)
    tmp.replace(dest)


def main():
    listing, dest = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    (dest / "dl").mkdir(parents=True, exist_ok=True)
    (dest / "src").mkdir(parents=True, exist_ok=True)
    for line in listing.read_text().splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        name, version, sha256, url = line.split()
        target = dest / "src" / f"{name}-{version}"
        if (target / ".complete").exists():
            continue
        archive = dest / "dl" / url.rsplit("/", 1)[1]
        print(f"fetch_pycorpus: {name} {version}")
        fetch(url, sha256, archive)
        unpack(archive, target)


if __name__ == "__main__":
    main()
