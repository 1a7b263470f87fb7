#!/usr/bin/python3
"""Writes Vantrel's icon into a hicolor theme tree, OUT/NxN/apps/vantrel.png,
drawn at each size by scripts/render_icons.py (sharper than a shrunk 256).
The 256 is the repository's icon.png, the same drawing, copied.

    /usr/bin/python3 packaging/hicolor_icons.py OUT
"""

import shutil
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "scripts"))
import render_icons  # noqa: E402

SIZES = (16, 24, 32, 48, 64, 128)


def main():
    out = Path(sys.argv[1])
    for size in SIZES:
        folder = out / f"{size}x{size}" / "apps"
        folder.mkdir(parents=True, exist_ok=True)
        png = render_icons.png_bytes(render_icons.render(size), size)
        (folder / "vantrel.png").write_bytes(png)
    folder = out / "256x256" / "apps"
    folder.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(ROOT / "icon.png", folder / "vantrel.png")


if __name__ == "__main__":
    main()
