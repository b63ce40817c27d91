# The writers of test pictures, for scripts that source this file: libvips,
# Pillow and ImageMagick (Debian's own, in $vips, $python and $magick), each
# told what a variant's name says.

# Writes the picture base.png in one format as NAME.EXT: the writer, then
# what it is told.
write_variant() {
  local dir=$1 variant=$2 base=$1/base.png out=$1/$2
  case $variant in
    vips.webp) $vips copy "$base" "$out[Q=85]" ;;
    vips-lossless.webp) $vips copy "$base" "$out[lossless]" ;;
    vips.jpg) $vips copy "$base" "$out[Q=85]" ;;
    vips-progressive.jpg) $vips copy "$base" "$out[Q=85,interlace]" ;;
    vips-444.jpg) $vips copy "$base" "$out[Q=95,no_subsample,optimize_coding]" ;;
    vips-restarts.jpg) $vips copy "$base" "$out[Q=75,interlace,trellis_quant]" ;;
    vips.png) $vips copy "$base" "$out" ;;
    vips-palette.png) $vips copy "$base" "$out[palette]" ;;
    vips-lzw.tif) $vips copy "$base" "$out[compression=lzw]" ;;
    vips-deflate.tif) $vips copy "$base" "$out[compression=deflate]" ;;
    vips-jpeg.tif) $vips copy "$base" "$out[compression=jpeg]" ;;
    vips-tiles.tif) $vips copy "$base" "$out[tile,compression=lzw]" ;;
    vips.pnm) $vips copy "$base" "${out%.pnm}.ppm" && mv "${out%.pnm}.ppm" "$out" ;;
    vips.gif) $vips copy "$base" "$out" ;;
    vips.j2k | vips.jp2) $vips copy "$base" "$out" ;;
    magick*)
      local kind=${variant#magick} options=() coder
      kind=${kind#[-.]}
      case $kind in
        bmp3.bmp) coder=BMP3 ;;
        bmp5.bmp) coder=BMP ;;
        rle.tga) options=(-compress RLE) coder=TGA ;;
        ico) options=(-resize 256x256) coder=ICO ;;
        progressive.jpg) options=(-quality 85 -interlace Plane) coder=JPEG ;;
        jpg) options=(-quality 85) coder=JPEG ;;
        422.jpg) options=(-quality 90 -sampling-factor 2x1) coder=JPEG ;;
        grey.jpg) options=(-colorspace Gray -quality 80) coder=JPEG ;;
        png8.png) coder=PNG8 ;;
        png24.png) coder=PNG24 ;;
        lzw.tif) options=(-compress LZW) coder=TIFF ;;
        zip.tif) options=(-compress Zip) coder=TIFF ;;
        jpeg.tif) options=(-compress JPEG) coder=TIFF ;;
        tiles.tif) options=(-define tiff:tile-geometry=256x256) coder=TIFF ;;
        lossless.webp) options=(-define webp:lossless=true) coder=WEBP ;;
        webp) options=(-quality 85) coder=WEBP ;;
        ras) coder=SUN ;;
        *) coder=${kind^^} ;;  # tga psd pcx sgi xpm pnm gif jp2 j2k
      esac
      $magick "$base" "${options[@]}" "$coder:$out"
      ;;
    pillow*)
      local kind=${variant#pillow}
      $python - "$base" "$out" "${kind#[-.]}" <<'EOF'
import sys
from PIL import Image
base, out, kind = sys.argv[1:]
image = Image.open(base)
save = {
    "jpg": dict(format="JPEG", quality=85),
    "progressive.jpg": dict(format="JPEG", quality=85, progressive=True),
    "444.jpg": dict(format="JPEG", quality=92, subsampling=0),
    "422.jpg": dict(format="JPEG", quality=80, subsampling=1),
    "grey.jpg": dict(format="JPEG", quality=85),
    "dpi.jpg": dict(format="JPEG", quality=85, dpi=(300, 150)),
    "exif.jpg": dict(format="JPEG", quality=85, exif=b"Exif\x00\x00MM\x00*\x00\x00\x00\x08\x00\x00"),
    "png": dict(format="PNG"),
    "palette.png": dict(format="PNG"),
    "webp": dict(format="WEBP", quality=85),
    "lossless.webp": dict(format="WEBP", lossless=True),
    "lzw.tif": dict(format="TIFF", compression="tiff_lzw"),
    "deflate.tif": dict(format="TIFF", compression="tiff_adobe_deflate"),
    "jpeg.tif": dict(format="TIFF", compression="jpeg"),
    "bmp": dict(format="BMP"),
    "gif": dict(format="GIF"),
    "pnm": dict(format="PPM"),
    "tga": dict(format="TGA"),
    "rle.tga": dict(format="TGA", compression="tga_rle"),
    "j2k": dict(format="JPEG2000"),
    "jp2": dict(format="JPEG2000"),
    "pcx": dict(format="PCX"),
    "sgi": dict(format="SGI"),
    "ico": dict(format="ICO"),
}[kind]
if kind == "palette.png":
    image = image.convert("P", palette=Image.ADAPTIVE)
if kind == "grey.jpg":
    image = image.convert("L")
image.save(out, **save)
EOF
      ;;
  esac
}
