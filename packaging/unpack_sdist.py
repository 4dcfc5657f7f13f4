"""Unpacks a source distribution into a folder kept from run to run:
python packaging/unpack_sdist.py SDIST FOLDER

Only the files whose content changed are written (the others keep their times, so a build
directory next to them rebuilds only what changed); files no longer in the sdist are removed."""

import pathlib
import sys
import tarfile


def main():
    sdist, folder = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    kept = set()
    with tarfile.open(sdist) as archive:
        for member in archive.getmembers():
            if not member.isfile():
                continue
            # The archive's files sit in one top folder, tessaly-VERSION/.
            relative = pathlib.PurePosixPath(member.name).relative_to(member.name.split("/")[0])
            target = folder / relative
            content = archive.extractfile(member).read()
            kept.add(target)
            if target.is_file() and target.read_bytes() == content:
                continue
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(content)
            target.chmod(member.mode & 0o755 | 0o644)
    for path in folder.rglob("*"):
        if path.is_file() and path not in kept:
            path.unlink()


if __name__ == "__main__":
    main()
