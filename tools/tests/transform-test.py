#!/usr/bin/python3
"""tavimo-many-helper transform and kind on real photos (python3-skimage's),
written by libvips, Pillow and ImageMagick: with no option the file tavimo
writes; --format png as the TIFF's pixels shown, jpg and webp by the
library's writers; --smooth and --convert against transcriptions of their
definitions in numpy and against fixed hashes; --auto-rotate against Pillow's
transposes; the same bytes on every thread count; tavimo's lines on failure.

  transform-test.py <tavimo-many-helper> <tavimo> [<without-reading-others>]

With the third, every kind of run is repeated where the tool cannot read
the decoder's memory (its rows then come over the channel): the same bytes.

Exits 77 (skipped) when the writers or Python's modules are missing.
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

try:
    import numpy as np
    from PIL import Image, ImageOps
except ImportError as missing:
    print(f"skipped: {missing}")
    sys.exit(77)

HELPER, TAVIMO = sys.argv[1], sys.argv[2]
WITHOUT_READING_OTHERS = sys.argv[3] if len(sys.argv) > 3 else None
PHOTOS = "/usr/lib/python3/dist-packages/skimage/data"
VIPS = "/usr/bin/vips"
MAGICK = "/usr/bin/convert-im6.q16"
EXIFTOOL = "/usr/bin/exiftool"
for needed in (PHOTOS, VIPS, MAGICK, EXIFTOOL):
    if not os.path.exists(needed):
        print(f"skipped: no {needed} (python3-skimage, libvips-tools, imagemagick, "
              "libimage-exiftool-perl)")
        sys.exit(77)

failures = 0


def fail(text):
    global failures
    failures += 1
    print("FAILED:", text)


def run(args, env=None):
    whole_env = dict(os.environ)
    whole_env.update(env or {})
    done = subprocess.run(args, capture_output=True, text=True, env=whole_env)
    return done.returncode, done.stdout, done.stderr


def transform(options, size, source, output, env=None):
    return run([HELPER, "transform", *options, size, source, output], env)


def tavimo(source, ratio):
    """tavimo's own filtered.tif for source at ratio, and its output."""
    directory = tempfile.mkdtemp(dir=WORK)
    code, out, _ = run(["sh", "-c", f'cd "{directory}" && exec "$0" "$1" "$2"', TAVIMO,
                        source, ratio])
    path = os.path.join(directory, "filtered.tif")
    return (path if code == 0 else None), out


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def pixels(path):
    """The picture as shown, top line first (Pillow shows a min-is-white TIFF
    in the levels it stands for)."""
    with Image.open(path) as picture:
        return np.asarray(picture.convert("RGB") if picture.mode in ("P", "PA") else picture)


WORK = tempfile.mkdtemp()
os.chdir(WORK)


def photo(name):
    return os.path.join(PHOTOS, name)


# The pictures: each writer's own, from the photos.
def make_pictures():
    p = {}
    astronaut = Image.open(photo("astronaut.png")).convert("RGB")
    chelsea = Image.open(photo("chelsea.png")).convert("RGB")
    camera = Image.open(photo("camera.png")).convert("L")
    run([VIPS, "copy", photo("coffee.png"), "vips.jpg[Q=90]"])
    p["vips.jpg"] = "vips.jpg"
    run([VIPS, "copy", photo("astronaut.png"), "vips-palette.png[palette]"])
    p["vips-palette.png"] = "vips-palette.png"
    run([VIPS, "copy", photo("chelsea.png"), "vips.gif"])
    p["vips.gif"] = "vips.gif"
    chelsea.quantize(64).save("pil-palette.gif")
    p["pil-palette.gif"] = "pil-palette.gif"
    quantized = astronaut.quantize(32)
    quantized.save("pil-palette-trns.png", transparency=0)
    p["pil-palette-trns.png"] = "pil-palette-trns.png"
    astronaut.quantize(16).save("pil-4bit.png", bits=4)
    p["pil-4bit.png"] = "pil-4bit.png"
    camera.convert("1").save("pil-1bit.png")
    p["pil-1bit.png"] = "pil-1bit.png"
    rgba = astronaut.copy()
    rgba.putalpha(camera.resize(astronaut.size))
    rgba.save("pil-rgba.png")
    p["pil-rgba.png"] = "pil-rgba.png"
    camera.save("pil-grey.png")
    p["pil-grey.png"] = "pil-grey.png"
    run([MAGICK, photo("chelsea.png"), "-depth", "16", "magick-16bit.tif"])
    p["magick-16bit.tif"] = "magick-16bit.tif"
    run([MAGICK, photo("camera.png"), "-depth", "16", "magick-grey16.png"])
    p["magick-grey16.png"] = "magick-grey16.png"
    run([MAGICK, photo("astronaut.png"), "-alpha", "set", "-channel", "A", "-evaluate", "set",
         "40%", "+channel", "-depth", "16", "magick-rgba16.png"])
    p["magick-rgba16.png"] = "magick-rgba16.png"
    run([MAGICK, photo("camera.png"), "-define", "tiff:photometric=min-is-white",
         "-compress", "LZW", "-units", "PixelsPerInch", "-density", "150",
         "magick-miniswhite.tif"])
    p["magick-miniswhite.tif"] = "magick-miniswhite.tif"
    run([MAGICK, photo("coffee.png"), "-quality", "90", "magick.jpg"])
    p["magick.jpg"] = "magick.jpg"
    # Phone-style JPEGs: a picture stored sideways with an Exif orientation.
    for value in range(1, 9):
        name = f"exif{value}.jpg"
        shutil.copy("magick.jpg", name)
        run([EXIFTOOL, "-q", "-overwrite_original", f"-Orientation={value}", "-n", name])
        p[name] = name
    exif = Image.Exif()
    exif[0x0112] = 6
    chelsea.save("pil-exif6.jpg", exif=exif.tobytes(), quality=90)
    p["pil-exif6.jpg"] = "pil-exif6.jpg"
    for name in p.values():
        if not os.path.exists(name):
            print(f"skipped: the writers did not make {name}")
            sys.exit(77)
    return {name: os.path.abspath(path) for name, path in p.items()}


P = make_pictures()


def check_plain_is_tavimos():
    for name in ("vips.jpg", "vips-palette.png", "pil-palette.gif", "magick-miniswhite.tif",
                 "pil-grey.png", "magick.jpg"):
        for ratio in ("0.37", "0.1", "1.6"):
            expected, _ = tavimo(P[name], ratio)
            plain = name not in ("vips-palette.png", "pil-palette.gif")
            code, out, _ = transform([], f"ratio={ratio}", P[name], "out.tif")
            if code != 0 or expected is None or digest("out.tif") != digest(expected):
                fail(f"transform ratio={ratio} {name} is not tavimo's file ({code}: {out})")
            # --format tif is the default, --smooth at 0.5 or more changes
            # nothing, nor --convert on plain grey or colour, nor
            # --auto-rotate without an orientation.
            smooth = ["--smooth"] if float(ratio) >= 0.5 else []
            convert = ["--convert"] if plain else []
            code, _, _ = transform(["--format", "tif", *convert, "--auto-rotate", *smooth],
                                   f"ratio={ratio}", P[name], "again.tif")
            if code != 0 or digest("again.tif") != digest("out.tif"):
                fail(f"transform --format tif {' '.join(smooth)} ratio={ratio} {name} differs")
    # The sizes of ratio-for.
    for size in ("width=100", "height=77", "fit=120x50", "fit=5000x300"):
        code, ratio, _ = run([HELPER, "ratio-for", size, P["vips.jpg"]])
        expected, _ = tavimo(P["vips.jpg"], ratio.strip())
        code, _, _ = transform([], size, P["vips.jpg"], "out.tif")
        if code != 0 or digest("out.tif") != digest(expected):
            fail(f"transform {size} is not tavimo's file at the ratio ratio-for gives")


def check_formats():
    for name in ("vips.jpg", "pil-grey.png", "magick-miniswhite.tif", "vips-palette.png"):
        transform([], "ratio=0.3", P[name], "out.tif")
        code, _, _ = transform(["--format", "png"], "ratio=0.3", P[name], "out.png")
        shown = pixels("out.tif")
        with Image.open("out.png") as png:
            if code != 0 or png.format != "PNG" or not np.array_equal(np.asarray(png), shown):
                fail(f"--format png of {name} is not the TIFF's pixels as shown")
            with Image.open("out.tif") as tif:
                if png.info.get("dpi") and tif.info.get("dpi") and \
                        [round(v) for v in png.info["dpi"]] != [round(v) for v in tif.info["dpi"]]:
                    fail(f"--format png of {name}: resolution {png.info['dpi']}, "
                         f"not {tif.info['dpi']}")
        # The resolution carried over where the format holds one.
        if name == "magick-miniswhite.tif":
            for fmt in ("png", "jpg"):
                transform(["--format", fmt], "ratio=0.3", P[name], f"dpi.{fmt}")
                with Image.open(f"dpi.{fmt}") as written:
                    if [round(v) for v in written.info.get("dpi", (0, 0))] != [150, 150]:
                        fail(f"--format {fmt} of a 150 dpi picture: {written.info.get('dpi')}")
        for fmt, pil_format in (("jpg", "JPEG"), ("webp", "WEBP")):
            sizes = {}
            for quality in ("30", "75", "95"):
                code, _, _ = transform(["--format", fmt, "--quality", quality], "ratio=0.3",
                                       P[name], f"out-{quality}.{fmt}")
                sizes[quality] = os.path.getsize(f"out-{quality}.{fmt}")
            transform(["--format", fmt], "ratio=0.3", P[name], f"default.{fmt}")
            if digest(f"default.{fmt}") != digest(f"out-75.{fmt}"):
                fail(f"--format {fmt} without --quality is not --quality 75")
            if not sizes["30"] < sizes["75"] < sizes["95"]:
                fail(f"--format {fmt} of {name}: sizes {sizes} do not grow with the quality")
            with Image.open(f"out-95.{fmt}") as written:
                decoded = np.asarray(written.convert(
                    "L" if shown.ndim == 2 else "RGB")).astype(int)
                if written.format != pil_format or decoded.shape != shown.shape:
                    fail(f"--format {fmt} of {name}: {written.format} {decoded.shape}")
                # Chroma subsampling alone leaves 3 to 4 levels on a shrunk photo.
                elif np.abs(decoded - shown.astype(int)).mean() > 6:
                    fail(f"--format {fmt} of {name} at quality 95 is not the TIFF's picture")
                if fmt == "jpg" and "dpi" in written.info and \
                        [round(v) for v in written.info["dpi"]] != \
                        [round(v) for v in Image.open("out.tif").info.get("dpi", (72, 72))]:
                    fail(f"--format jpg of {name}: resolution {written.info['dpi']}")


# The bilinear resize as the design gives it, in doubles (numpy rounds every
# operation on its own), on a bitmap of rows bottom line first.
def bilinear(rows, new_width, new_height):
    height, width = rows.shape[:2]
    sx, sy = width / new_width, height / new_height
    x = np.arange(new_width, dtype=np.float64) * sx
    y = np.arange(new_height, dtype=np.float64) * sy
    x0, y0 = np.trunc(x).astype(np.int64), np.trunc(y).astype(np.int64)
    x1 = np.where(x0 == width - 1, x0, x0 + 1)
    y1 = np.where(y0 == height - 1, y0, y0 + 1)
    fx, fy = x - x0, y - y0
    gx, gy = 1.0 - fx, 1.0 - fy
    shape = (1, new_width) + (1,) * (rows.ndim - 2)
    fx, gx = fx.reshape(shape), gx.reshape(shape)
    fy, gy = fy.reshape((new_height, 1) + (1,) * (rows.ndim - 2)), \
        gy.reshape((new_height, 1) + (1,) * (rows.ndim - 2))
    r = rows.astype(np.float64)
    A, Bn = r[y0][:, x0], r[y0][:, x1]
    C, D = r[y1][:, x0], r[y1][:, x1]
    u = (C * gx + D * fx) * fy
    w = (Bn * fx + A * gx) * gy
    return np.trunc(u + w).astype(np.uint8)


# Whole blocks of bw x bh from the first pixel on, each the mean of the
# pixels it holds, rounded half up.
def block_average(rows, bw, bh):
    height, width = rows.shape[:2]
    sums = np.add.reduceat(np.add.reduceat(rows.astype(np.int64), np.arange(0, height, bh),
                                           axis=0), np.arange(0, width, bw), axis=1)
    counts = np.outer(np.diff(np.append(np.arange(0, height, bh), height)),
                      np.diff(np.append(np.arange(0, width, bw), width)))
    if rows.ndim == 3:
        counts = counts[:, :, None]
    return ((2 * sums + counts) // (2 * counts)).astype(np.uint8)


def smoothed(shown, ratio):
    """--smooth's picture as its definition gives it, top line first."""
    rows = shown[::-1]
    height, width = rows.shape[:2]
    new_width, new_height = int(width * ratio), int(height * ratio)
    bw, bh = width // new_width, height // new_height
    return bilinear(block_average(rows, bw, bh), new_width, new_height)[::-1]


def check_smooth():
    for name in ("vips.jpg", "pil-grey.png", "magick.jpg"):
        transform([], "ratio=1", P[name], "whole.png")
        shown = pixels("whole.png")
        for ratio in ("0.49", "0.3", "0.043", "0.0117"):
            code, out, _ = transform(["--smooth"], f"ratio={ratio}", P[name], "out.tif")
            if code != 0 or not np.array_equal(pixels("out.tif"), smoothed(shown, float(ratio))):
                fail(f"--smooth ratio={ratio} of {name} is not its definition ({out})")
            # The tavimo resize alone is the definition of the bilinear step.
            transform([], f"ratio={ratio}", P[name], "plain.tif")
            rows = shown[::-1]
            expected = bilinear(rows, int(rows.shape[1] * float(ratio)),
                                int(rows.shape[0] * float(ratio)))[::-1]
            if not np.array_equal(pixels("plain.tif"), expected):
                fail(f"the transcription of the bilinear resize is not tavimo's ({name} {ratio})")


# The conversions' definitions (round(n / d) = (2n + d) // 2d for odd d).
def rounded(n, d):
    return ((2 * n + d) // (2 * d)).astype(np.uint8)


def composite8(colour, alpha, background):
    c, a = colour.astype(np.int64), alpha.astype(np.int64)[..., None]
    return rounded(c * a + np.array(background) * (255 - a), 255)


def composite16(colour, alpha, background):
    c, a = colour.astype(np.int64), alpha.astype(np.int64)[..., None]
    return rounded(c * a + 257 * np.array(background) * (65535 - a), 65535 * 257)


def raw16(path, channels):
    """The picture's 16-bit samples as ImageMagick reads them, top line first."""
    code, out, _ = run(["sh", "-c", f'"$0" "$1" -depth 16 {channels}:- | od -An -v -tu2 -w2',
                        MAGICK, path])
    with Image.open(path) as picture:
        width, height = picture.size
    return np.array(out.split(), dtype=np.int64).reshape(height, width, -1)


def converted(name, background):
    """--convert's picture as its definition gives it, from Pillow's or
    ImageMagick's reading of the file, top line first."""
    path = P[name]
    if name in ("magick-16bit.tif",):
        return rounded(raw16(path, "rgb"), 257)
    if name == "magick-grey16.png":
        return rounded(raw16(path, "gray")[:, :, 0], 257)
    if name == "magick-rgba16.png":
        samples = raw16(path, "rgba")
        return composite16(samples[:, :, :3], samples[:, :, 3], background)
    with Image.open(path) as picture:
        if picture.mode == "1":
            return np.asarray(picture.convert("L"))
        if picture.mode == "RGBA":
            samples = np.asarray(picture)
            return composite8(samples[:, :, :3], samples[:, :, 3], background)
        if picture.mode == "P":
            indices = np.asarray(picture)
            palette = np.array(picture.getpalette(), dtype=np.int64).reshape(-1, 3)
            alpha = np.full(len(palette), 255)
            transparency = picture.info.get("transparency")
            if isinstance(transparency, int):
                alpha[transparency] = 0
            elif isinstance(transparency, bytes):
                alpha[:len(transparency)] = list(transparency)
            return composite8(palette[indices], alpha[indices], background)
    raise ValueError(name)


# sha256 of the picture's samples (samples_digest: the writers' pixels on
# Debian 12), and of the TIFF that --convert fit=200x200 writes from it.
CONVERTED_HASHES = {
    "vips-palette.png": ("91737660c624e7d0c28ec10ec211e4e731840826db754081731fe958eb77f71b", "73410749cad07fd289c51595beae81d3adb042519c8b88307b5af9f474fcb0dc"),
    "vips.gif": ("3eaf55ace6201a5482386ab0311a38d89882d2fa4b6ac7c6c0012e355a933711", "593904ac574ba5f28f2a275be65a4fa7f7bd088aa17920bcd56fd818a9202085"),
    "pil-palette.gif": ("b18d5d03c24f836f572c0e870df5be9503dfb8678bb0ea4bc15878ebcf86ffba", "5f8167e187dbc98d9ada4e2ef7d2de20c9dd99ca8d88265e6811a04ce8ca526c"),
    "pil-palette-trns.png": ("7c77595c8b015174b3cd8caa22407c88b9404f8b69933a5490aead578959b314", "7b77b7bed413281a06c10a19db5749f266662c66ad4d80e4dd409a1835a6a142"),
    "pil-4bit.png": ("ad9778c7bef2d50b0e2395533cf92d2f67b7bb8308313475be44518e6852dbb5", "d0a559419cf20b93055d73446d16213443ff20e6c94c8c56a9f0f47c637ca7c9"),
    "pil-1bit.png": ("160e53f5f48732d41eb56a5f39d0d367dcd2d1c3afabb2f1f5e6768d71ff2c28", "4bf66b9fc9031266cc85d9f7f484e0ce49bfc24f11c1e8eea05abfcd6aeec093"),
    "pil-rgba.png": ("accb424a00923ff5eeea1bda5439ffe47e84fcc109ca113cd655f006f760aa34", "faa214add80e6315ca68d116dad6d00f0c047201d4fcad780b29cf2cf8778baa"),
    "magick-16bit.tif": ("e7afdec7d9f4ec4c7ac1ea23a5201e35f71b1385a1f1ba71eaacd56706df9b02", "44bef8aae3d9ce6f9397e15576e74dbffeb4e4b6c9f12f40dc87c49f4c91fa4e"),
    "magick-grey16.png": ("8d3ed6143653dc38c42ef3ec1c7b24d2010d1559efbbb25d4bb088f2477826d5", "f1a77bc0f921083b0bc62ab6b1e9b9bdce94cf8b6b4346dde28035b857b72b8c"),
    "magick-rgba16.png": ("1e8939c1b41e6eacb80d4c4223b70693dc27f6e2aa270617ad11044d80626f46", "da998dbcdf208b773e727ae7296b953bcebb97928cdc6ece0a0162b0981209e8"),
}


def check_convert():
    for name in ("vips-palette.png", "vips.gif", "pil-palette.gif", "pil-palette-trns.png",
                 "pil-4bit.png", "pil-1bit.png", "pil-rgba.png", "magick-16bit.tif",
                 "magick-grey16.png", "magick-rgba16.png"):
        for background in ("ffffff", "336699"):
            rgb = [int(background[i:i + 2], 16) for i in (0, 2, 4)]
            code, out, _ = transform(["--convert", "--background", background, "--format", "png"],
                                     "ratio=1", P[name], "out.png")
            expected = converted(name, rgb)
            got = pixels("out.png") if code == 0 else None
            if got is None or got.shape != expected.shape or not np.array_equal(got, expected):
                fail(f"--convert --background {background} of {name} is not its definition "
                     f"({code}: {out})")
        # The conversion comes before the resize: the resize of the converted picture.
        transform(["--convert"], "fit=200x200", P[name], "small.tif")
        transform(["--convert", "--format", "tif"], "ratio=1", P[name], "whole.tif")
        code, ratio, _ = run([HELPER, "ratio-for", "fit=200x200", P[name]])
        expected, _ = tavimo(os.path.abspath("whole.tif"), ratio.strip())
        if expected is None or digest("small.tif") != digest(expected):
            fail(f"--convert fit=200x200 of {name} is not the resize of the converted picture")
        if os.environ.get("PRINT_HASHES"):
            print(f'    "{name}": ("{samples_digest(P[name])}", "{digest("small.tif")}"),')
        else:
            check_recorded(f"--convert fit=200x200 {name}", CONVERTED_HASHES.get(name), P[name],
                           "small.tif")
    # Without --convert, tavimo's file or tavimo's line.
    for name in ("pil-palette.gif", "pil-rgba.png", "magick-16bit.tif", "pil-1bit.png"):
        expected, line = tavimo(P[name], "0.5")
        code, out, _ = transform([], "ratio=0.5", P[name], "out.tif")
        if (expected is None) != (code != 0) or out != line or \
                (expected and digest(expected) != digest("out.tif")):
            fail(f"transform ratio=0.5 {name} without --convert: {code} {out!r}, tavimo {line!r}")


# The same for each case of check_threads_and_hashes.
SMOOTH_HASHES = {
    "--smooth ratio=0.043 vips.jpg": ("bae223e599b045f5155efb6ccb9d122d9fcb40370fb0d47bb3a5c8f72cdd1ecb", "8c29af8515f9366912728f03e3d1377c201291a98b233723cc76872ba33ed169"),
    "--smooth fit=64x64 pil-grey.png": ("8d3ed6143653dc38c42ef3ec1c7b24d2010d1559efbbb25d4bb088f2477826d5", "41bfdbfd9974ee8f5d72a94614df82d6f18ec36c223ec179a69eb697aae21068"),
    "--smooth --convert ratio=0.2 pil-rgba.png": ("accb424a00923ff5eeea1bda5439ffe47e84fcc109ca113cd655f006f760aa34", "e8b613f2abf4f88c3173b760b6e5eca636f8552bb483e30ce1bac1759845ff62"),
    "--smooth --convert --auto-rotate fit=100x100 exif6.jpg": ("765309c0fbac2b362992f787aa72cd79c20f15638404dc94a0e7b0c00e22c303", "e78a421872a36697480ac17267d866f60fa4d9195f4f7f0e4f8c1e093fc05007"),
    "--smooth --format png ratio=0.1 magick-miniswhite.tif": ("8d3ed6143653dc38c42ef3ec1c7b24d2010d1559efbbb25d4bb088f2477826d5", "09ead267f59e00d349e7226253b4789e95c111bf9555579f7c7723ae3d557e28"),
}


def samples_digest(path):
    """sha256 of the picture's samples as ImageMagick reads them (16-bit RGBA),
    whatever else its file holds (a writer's timestamps)."""
    done = subprocess.run([MAGICK, path, "-depth", "16", "rgba:-"], capture_output=True)
    return hashlib.sha256(done.stdout).hexdigest()


def check_recorded(key, recorded, picture, result):
    """The recorded bytes, where the picture is the one they were recorded on;
    a writer that changed its pixels is said, and only the definitions' checks
    then hold."""
    if recorded is None:
        fail(f"{key}: no bytes recorded")
    elif recorded[0] != samples_digest(picture):
        print(f"note: {key}: the writer made other pixels than those the result was recorded on")
    elif recorded[1] != digest(result):
        fail(f"{key}: not the bytes recorded")


def check_threads_and_hashes():
    cases = [(["--smooth"], "ratio=0.043", "vips.jpg"), (["--smooth"], "fit=64x64", "pil-grey.png"),
             (["--smooth", "--convert"], "ratio=0.2", "pil-rgba.png"),
             (["--smooth", "--convert", "--auto-rotate"], "fit=100x100", "exif6.jpg"),
             (["--smooth", "--format", "png"], "ratio=0.1", "magick-miniswhite.tif")]
    for options, size, name in cases:
        digests = set()
        for threads in ("1", "2", "3", "8", ""):
            code, _, _ = transform(options, size, P[name], "out.bin", {"TAVIMO_THREADS": threads})
            digests.add(digest("out.bin") if code == 0 else None)
        if len(digests) != 1:
            fail(f"{' '.join(options)} {size} {name}: the bytes depend on the threads")
        key = f"{' '.join(options)} {size} {name}"
        if os.environ.get("PRINT_HASHES"):
            print(f'    "{key}": ("{samples_digest(P[name])}", "{digest("out.bin")}"),')
        else:
            check_recorded(key, SMOOTH_HASHES.get(key), P[name], "out.bin")


def check_auto_rotate():
    transform([], "ratio=1", P["magick.jpg"], "stored.png")
    with Image.open("stored.png") as stored:
        width, height = stored.size
        for value in range(1, 9):
            name = f"exif{value}.jpg"
            code, _, _ = transform(["--auto-rotate", "--format", "png"], "ratio=1", P[name],
                                   "upright.png")
            # Pillow's exif_transpose of the stored picture with that value.
            tagged = stored.copy()
            exif = Image.Exif()
            exif[0x0112] = value
            tagged.info["exif"] = exif.tobytes()
            expected = np.asarray(ImageOps.exif_transpose(tagged))
            if code != 0 or not np.array_equal(pixels("upright.png"), expected):
                fail(f"--auto-rotate of orientation {value} is not Pillow's exif_transpose")
            # The box fits the upright picture; without the option, the stored one.
            transform(["--auto-rotate"], "fit=100x100", P[name], "fit.tif")
            with Image.open("fit.tif") as fitted:
                turned = value >= 5
                long_side = fitted.size[1] if turned else fitted.size[0]
                if long_side != 100 or (fitted.size[0] > fitted.size[1]) == turned:
                    fail(f"--auto-rotate fit=100x100 of orientation {value}: {fitted.size}")
            expected_file, _ = tavimo(P[name], "0.5")
            transform([], "ratio=0.5", P[name], "plain.tif")
            if digest(expected_file) != digest("plain.tif"):
                fail(f"orientation {value} without --auto-rotate is not tavimo's file")
    code, _, _ = transform(["--auto-rotate"], "fit=100x100", P["pil-exif6.jpg"], "fit.tif")
    with Image.open("fit.tif") as fitted:
        if code != 0 or fitted.size != (66, 100):
            fail(f"--auto-rotate fit=100x100 of Pillow's orientation 6: {fitted.size}")


def check_kind():
    expected = {"vips.jpg": "colour", "vips-palette.png": "palette", "vips.gif": "palette",
                "pil-palette.gif": "palette", "pil-palette-trns.png": "palette",
                "pil-4bit.png": "palette", "pil-1bit.png": "grey", "pil-rgba.png": "colour",
                "pil-grey.png": "grey", "magick-16bit.tif": "colour",
                "magick-grey16.png": "grey", "magick-rgba16.png": "colour",
                "magick-miniswhite.tif": "grey"}
    for name, kind in expected.items():
        code, out, _ = run([HELPER, "kind", P[name]])
        if code != 0 or out != kind + "\n":
            fail(f"kind {name}: {code} {out!r}, expected {kind}")
    # tavimo's lines for what is no picture.
    with open("not-a-picture.png", "w") as f:
        f.write("no picture\n")
    shutil.copy("not-a-picture.png", "not-a-picture")
    for name, line in (("not-a-picture.png", 'File "not-a-picture.png" not found.\n'),
                       ("not-a-picture", 'File "not-a-picture" is not in an image format that '
                                         'can be read.\n')):
        code, out, _ = run([HELPER, "kind", name])
        if code != 1 or out != line or tavimo(os.path.abspath(name), "1")[1] != \
                line.replace(name, os.path.abspath(name)):
            fail(f"kind of a file that is no picture: {code} {out!r}")


def check_failures():
    # tavimo's own lines, OUTPUT's name where tavimo names filtered.tif.
    _, line = tavimo("missing.png", "0.5")
    code, out, _ = transform(["--convert"], "ratio=0.5", "missing.png", "out.tif")
    if code != 1 or out != line:
        fail(f"a missing file: {code} {out!r}, tavimo says {line!r}")
    _, line = tavimo(P["vips.jpg"], "abc")
    code, out, _ = transform([], "ratio=abc", P["vips.jpg"], "out.tif")
    if code != 1 or out != line:
        fail(f"a ratio tavimo refuses: {code} {out!r}, tavimo says {line!r}")
    code, out, _ = transform(["--format", "png"], "ratio=0.5", P["vips.jpg"], "no/such/dir/o.png")
    if code != 1 or "no/such/dir/o.png" not in out:
        fail(f"an output that cannot be made: {code} {out!r}")
    # A side past what the format holds is refused before any work.
    for fmt, ratio, most, name in (("jpg", "110", 65500, "JPEG"), ("webp", "28", 16383, "WebP")):
        code, out, _ = transform(["--format", fmt], f"ratio={ratio}", P["vips.jpg"], "big")
        expected = (f"Ratio {ratio} turns 600 x 400 pixels into {600 * int(ratio)} x "
                    f"{400 * int(ratio)}: more than the {most} pixels a side that a {name} file "
                    "can hold.\n")
        if code != 1 or out != expected or os.path.exists("big"):
            fail(f"--format {fmt} ratio={ratio}: {code} {out!r}")
    for options, size in ((["--format", "gif"], "ratio=1"), (["--quality", "0"], "ratio=1"),
                          (["--quality", "101"], "ratio=1"), (["--background", "fff"], "ratio=1"),
                          (["--background", "gg0000"], "ratio=1"), (["--sharpen"], "ratio=1"),
                          ([], "size=1"), ([], "fit=10")):
        code, _, _ = transform(options, size, P["vips.jpg"], "out.tif")
        if code != 2:
            fail(f"transform {' '.join(options)} {size}: exit {code}, not 2")
    if os.path.exists("out.tif") and run([HELPER, "transform", "ratio=1", P["vips.jpg"]])[0] != 2:
        fail("transform without OUTPUT: not exit 2")


def memory_cgroup(limit):
    """A memory cgroup of limit bytes inside this process's own, named for this
    test; None where none can be made (not root, no cgroup file system)."""
    unified = os.path.exists("/sys/fs/cgroup/cgroup.controllers") and \
        "memory" in open("/sys/fs/cgroup/cgroup.controllers").read()
    with open("/proc/self/cgroup") as lines:
        for line in lines:
            parts = line.rstrip("\n").split(":", 2)
            if (unified and parts[0] == "0") or (not unified and "memory" in parts[1].split(",")):
                root = "/sys/fs/cgroup" if unified else "/sys/fs/cgroup/memory"
                directory = f"{root}{parts[2]}/many-image-transform-{os.getpid()}"
                try:
                    os.mkdir(directory)
                    with open(f"{directory}/{'memory.max' if unified else 'memory.limit_in_bytes'}",
                              "w") as f:
                        f.write(str(limit))
                    return directory
                except OSError:
                    if os.path.isdir(directory):
                        os.rmdir(directory)
                    return None
    return None


def check_memory():
    """In a cgroup of 110 MiB, a 6000 x 4000 photo (72 MB decoded) is resized
    with its rows left in the decoder, plain, smoothed or into a JPEG, while a
    run that needs a copy of its own (to turn it) says so in tavimo's line and
    writes nothing."""
    run([VIPS, "resize", photo("astronaut.png"), "big.jpg", "11.71875", "--vscale", "7.8125"])
    shutil.copy("big.jpg", "big6.jpg")
    run([EXIFTOOL, "-q", "-overwrite_original", "-Orientation=6", "-n", "big6.jpg"])
    cgroup = memory_cgroup(110 << 20)
    if cgroup is None:
        print("note: no memory cgroup can be made here (needs root): the memory check is skipped")
        return
    try:
        def inside(options, picture, output):
            return run(["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', cgroup, HELPER,
                        "transform", *options, "fit=256x256", picture, output])
        for options in ([], ["--smooth"], ["--format", "jpg"], ["--smooth", "--format", "png"]):
            code, out, _ = inside(options, "big.jpg", "small")
            transform(options, "fit=256x256", "big.jpg", "outside")
            if code != 0 or digest("small") != digest("outside"):
                fail(f"{' '.join(options)} fit=256x256 in 110 MiB: {code} {out!r}")
        code, out, _ = inside(["--auto-rotate"], "big6.jpg", "copied")
        if code != 1 or os.path.exists("copied") or out != \
                'File "big6.jpg" holds 6000 x 4000 pixels at 24 bits: there is not enough ' \
                'memory for them.\n':
            fail(f"--auto-rotate fit=256x256 in 110 MiB: {code} {out!r}")
    finally:
        os.rmdir(cgroup)


def check_rows_sent():
    """Where process_vm_readv is refused, the rows come over the channel into
    the tool's own memory, and every path gives the same bytes."""
    if WITHOUT_READING_OTHERS is None:
        return
    cases = [([], "fit=100x100", "vips.jpg"), (["--format", "png"], "ratio=0.3", "pil-grey.png"),
             (["--smooth"], "ratio=0.043", "magick.jpg"),
             (["--smooth", "--format", "jpg"], "fit=64x64", "magick-miniswhite.tif"),
             (["--convert"], "ratio=0.7", "pil-palette.gif"),
             (["--convert", "--format", "webp"], "fit=90x90", "magick-rgba16.png"),
             (["--auto-rotate", "--smooth"], "fit=50x50", "exif6.jpg")]
    for options, size, name in cases:
        transform(options, size, P[name], "read.out")
        code, out, _ = run([WITHOUT_READING_OTHERS, HELPER, "transform", *options, size, P[name],
                            "sent.out"])
        if code != 0 or digest("read.out") != digest("sent.out"):
            fail(f"{' '.join(options)} {size} {name} with its rows sent: {code} {out!r}")
    for name in ("pil-palette.gif", "magick-grey16.png", "pil-rgba.png"):
        if run([WITHOUT_READING_OTHERS, HELPER, "kind", P[name]])[1] != \
                run([HELPER, "kind", P[name]])[1]:
            fail(f"kind {name} with its rows sent")


for check in (check_plain_is_tavimos, check_formats, check_smooth, check_convert,
              check_auto_rotate, check_threads_and_hashes, check_kind, check_failures,
              check_memory, check_rows_sent):
    check()
shutil.rmtree(WORK)
if failures:
    print(f"{failures} failed")
    sys.exit(1)
print("all passed")
