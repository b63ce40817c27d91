#!/usr/bin/env bash
# tavimo-many on a photo library as a user has one: python3-skimage's photos
# written by libvips, Pillow and ImageMagick into folders whose names repeat
# (IMG_0001 in each), with version 5 BMPs, palette GIF and PNG, an RGBA PNG,
# a 16-bit TIFF, a JPEG turned by its EXIF orientation and a folder given as
# FILE. Checks --tree, the advice after a refusal, the palette warning and
# each image option end to end.
#   library-test.sh <build directory>
set -uo pipefail
checks=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/checks.sh
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
"$repo/scripts/install-deps" python3-skimage python3-pil libvips-tools imagemagick
many=$build/tavimo-many
helper=$build/tavimo-many-helper
export TAVIMO=$build/tavimo
data=/usr/lib/python3/dist-packages/skimage/data
magick=/usr/bin/convert-im6.q16
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

source "$checks"

# The library: each folder holds an IMG_0001 and an IMG_0002, from other
# photos and other writers.
mkdir -p photos/2019/summer photos/2020 photos/phone
vips copy "$data/chelsea.png" photos/2019/IMG_0001.jpg
/usr/bin/python3 -c "
from PIL import Image
Image.open('$data/coffee.png').convert('RGB').save('photos/2019/IMG_0002.png')
Image.open('$data/astronaut.png').convert('RGB').save('photos/2019/summer/IMG_0001.bmp')
Image.open('$data/rocket.jpg').save('photos/2020/IMG_0001.webp')
Image.open('$data/chelsea.png').convert('RGBA').save('photos/2020/rgba.png')
Image.open('$data/coffee.png').convert('P', palette=Image.ADAPTIVE).save('photos/2020/palette.png')
exif = Image.Exif()
exif[0x0112] = 6
Image.open('$data/rocket.jpg').save('photos/phone/IMG_0001.jpg', exif=exif)
"
"$magick" "$data/astronaut.png" photos/2020/IMG_0002.tif
"$magick" "$data/coffee.png" photos/phone/IMG_0002.gif
"$magick" "$data/chelsea.png" -depth 16 photos/2020/deep.tif
vips copy "$data/astronaut.png" photos/phone/vips5.bmp
"$magick" "$data/chelsea.png" photos/2019/magick5.bmp
"$magick" "$data/chelsea.png" BMP3:magick3.bmp
for bmp in photos/phone/vips5.bmp photos/2019/magick5.bmp; do
  (($(od -An -tu4 -j14 -N4 "$bmp") == 124)) || fail "$bmp does not have a version 5 header"
done
good=(photos/2019/IMG_0001.jpg photos/2019/IMG_0002.png photos/2019/summer/IMG_0001.bmp
      photos/2020/IMG_0001.webp photos/2020/IMG_0002.tif photos/phone/IMG_0001.jpg
      photos/phone/IMG_0002.gif photos/phone/vips5.bmp photos/2019/magick5.bmp)

# --tree keeps the folders: every IMG_0001 is made, each the file that a
# run on it alone makes.
run -q --tree photos --fit 64x64 tree-out "${good[@]}"
expect_status 0 "--tree over the library"
for file in "${good[@]}"; do
  relative=${file#photos/}
  result=tree-out/${relative%.*}.tif
  [[ -f $result ]] || { fail "no $result"; continue; }
  rm -rf alone
  "$many" -q --fit 64x64 alone "$file" 2>/dev/null || fail "the run on $file alone failed"
  name=${file##*/}
  expect_same "$result" "alone/${name%.*}.tif"
done
# The version 5 BMP gives the bytes of its version 3 form.
rm -rf alone && "$many" -q --fit 64x64 alone magick3.bmp
expect_same tree-out/2019/magick5.tif alone/magick3.tif
# Names as written, with ./, // and a .. that stays inside; a FILE outside,
# or a .. that climbs out, is refused before anything is made.
run --tree ./photos/ --fit 64x64 tree-out2 photos//2019/../2019/IMG_0001.jpg "$work/photos/2020/IMG_0001.webp"
expect_status 0 "--tree with names as written"
[[ -f tree-out2/2019/IMG_0001.tif && -f tree-out2/2020/IMG_0001.tif ]] || fail "--tree with names as written: $(find tree-out2)"
while IFS='|' read -r file shown; do
  run --tree photos 0.5 refused-out "$file"
  expect_status 2 "--tree photos with $file"
  expect_report "tavimo-many: $shown is not below the --tree photos"
  [[ ! -e refused-out ]] || fail "a FILE outside --tree made OUTDIR"
done <<'CASES'
magick3.bmp|magick3.bmp
photos/../magick3.bmp|photos/../magick3.bmp
photos|photos
CASES
# The same rules for the relative name: two files of one name in a folder
# collide, one in another folder does not, --skip-existing leaves it, and
# the shares split by it.
cp photos/2019/IMG_0002.png photos/2019/IMG_0001.png
run --tree photos 0.25 collide-out photos/2019/IMG_0001.jpg photos/2019/IMG_0001.png photos/2020/IMG_0001.webp
expect_status 1 "two files of one name in a folder"
expect_report "tavimo-many: photos/2019/IMG_0001.png: not resized: collide-out/2019/IMG_0001.tif is already the output of photos/2019/IMG_0001.jpg"
[[ -f collide-out/2020/IMG_0001.tif ]] || fail "a name in another folder was taken as a collision"
rm photos/2019/IMG_0001.png
run --skip-existing --tree photos 0.25 collide-out photos/2019/IMG_0001.jpg photos/2020/IMG_0001.webp
expect_status 0 "--skip-existing with --tree"
for k in 0 1 2; do
  "$many" -q --shard "$k/3" --tree photos 0.1 shard-out-$k "${good[@]}" 2>/dev/null
  (cd shard-out-$k 2>/dev/null && find . -type f) >shard-$k.txt
done
sort shard-[012].txt | uniq -d | grep -q . && fail "a result is in more than one share"
(($(cat shard-[012].txt | wc -l) == ${#good[@]})) || fail "the shares hold $(cat shard-[012].txt | wc -l) results, expected ${#good[@]}"

# kill -9 in the middle of a job, and the same command again with
# --skip-existing, as after a lost node: no run of the first goes on, the
# second removes its working directory and makes what was missing, and the
# results are those of a job never stopped.
mkdir batch
for i in $(seq 1 24); do cp "${good[i % ${#good[@]}]}" "batch/$i.${good[i % ${#good[@]}]##*.}"; done
"$many" -q --fit 64x64 batch-whole batch/* 2>/dev/null
"$many" -q -j 1 --fit 64x64 batch-out batch/* 2>/dev/null &
many_pid=$!
for _ in $(seq 100); do
  [[ -n $(find batch-out -name '*.tif' 2>/dev/null) ]] && break
  sleep 0.05
done
kill -KILL "$many_pid"
wait "$many_pid" 2>/dev/null
sleep 0.5
for run in $(pgrep -f "$work/batch/"); do
  [[ $(ps -o stat= -p "$run") == [^Z]* ]] && { fail "a run went on after kill -9: $(ps -o args= -p "$run")"; kill "$run"; }
done
made=$(find batch-out -name '*.tif' | wc -l)
((made < 24)) || fail "the job was not stopped midway (it had made all its $made results)"
run -q --skip-existing --fit 64x64 batch-out batch/*
expect_status 0 "the job resumed after kill -9"
left=(batch-out/.tavimo-many.*)
[[ ! -e ${left[0]} ]] || fail "the resumed job left ${left[*]}"
diff -r batch-whole batch-out >/dev/null || fail "the resumed job's results differ from those of a job never stopped"

# Refusals say what the file is and what to do, after the tool's own line.
run 0.5 advice-out photos/2020/rgba.png photos/2020/deep.tif photos/2019 "$data/../data"
expect_status 1 "files that are refused"
expect_report "tavimo-many: photos/2020/rgba.png: Unsupported color mode."
expect_report "tavimo-many: photos/2020/rgba.png: its pixels have an alpha channel (32 bits): --convert puts them over a background (white, or --background RRGGBB)"
expect_report "tavimo-many: photos/2020/deep.tif: it has 16 bits a channel (48 bits a pixel): --convert rounds them to 8"
expect_report "tavimo-many: photos/2019: File \"$work/photos/2019\" not found."
expect_report "tavimo-many: photos/2019: this is a directory: give the files in it, as in find 'photos/2019' -type f -print0 | tavimo-many -0 --from - --tree 'photos/2019' ..."
# Version 5 BMPs of pixels stored as bit fields: 32 bits with alpha, and
# 5-6-5 colour; and a 16-bit grey PNG.
"$magick" "$data/chelsea.png" -alpha on photos/2020/alpha5.bmp
"$magick" "$data/chelsea.png" -define bmp:subtype=RGB565 photos/2020/rgb565.bmp
/usr/bin/python3 -c "
import numpy as np
from PIL import Image
Image.fromarray((np.arange(300 * 200) * 7 % 65536).astype(np.uint16).reshape(200, 300)).save('grey16.png')
Image.open('$data/camera.png').convert('1').save('bilevel.png')
"
run 0.5 advice-out photos/2020/alpha5.bmp photos/2020/rgb565.bmp grey16.png bilevel.png
expect_report "tavimo-many: photos/2020/alpha5.bmp: its pixels have an alpha channel (32 bits): --convert puts them over a background (white, or --background RRGGBB)"
expect_report "tavimo-many: photos/2020/rgb565.bmp: it has 16 bits a pixel of colour, 5 or 6 bits a channel, which --convert does not change: write it with 24, as in convert 'photos/2020/rgb565.bmp' -type TrueColor BMP3:plain.bmp"
expect_report "tavimo-many: grey16.png: it has 16 bits a channel (16 bits a pixel): --convert rounds them to 8"
expect_report "tavimo-many: bilevel.png: it has 1 bit a pixel: --convert makes 8-bit grey or 24-bit colour of it"
grep -q 'Invalid file format' err.txt && fail "a version 5 BMP of bit fields was not read: $(cat err.txt)"
# A version 5 BMP whose pixels would start inside its header has no plain
# form: the file itself is run, and refused, with the advice.
cp photos/phone/vips5.bmp hostile5.bmp
printf '\x20\x00\x00\x00' | dd of=hostile5.bmp bs=1 seek=10 conv=notrunc status=none
run 0.5 advice-out hostile5.bmp
expect_status 1 "a version 5 BMP with no plain form"
expect_report "tavimo-many: hostile5.bmp: a BMP of a kind the image library does not read: write a plain one, as in convert 'hostile5.bmp' BMP3:plain.bmp"
"$magick" "$data/camera.png" BMP3:rle.bmp
run 0.5 advice-out rle.bmp
expect_report "tavimo-many: rle.bmp: a BMP of run-length coded pixels that the image library cannot decode: write it uncompressed, as in convert 'rle.bmp' -compress none BMP3:plain.bmp"
# A palette picture without --convert: one warning, even with -q.
run -q 0.5 palette-out photos/phone/IMG_0002.gif photos/2020/palette.png photos/2019/IMG_0001.jpg
expect_status 0 "palette pictures without --convert"
expect_report "tavimo-many: photos/phone/IMG_0002.gif: warning: a palette picture, resized by its colours' numbers, which come out as grey levels: --convert keeps its colours"
expect_report "tavimo-many: photos/2020/palette.png: warning:"
(($(wc -l <err.txt) == 2)) || fail "palette pictures gave $(cat err.txt)"

# The image options, end to end: each result is what the helper's transform
# writes for the file, under the format's extension; the tif of no option is
# tavimo's own file; the EXIF-turned photo comes out upright.
all=("${good[@]}" photos/2020/rgba.png photos/2020/deep.tif photos/2020/palette.png photos/2020/alpha5.bmp)
while IFS='|' read -r extension options; do
  out=options-$extension-${options//[ -]/}
  # shellcheck disable=SC2086
  run -q --tree photos --fit 64x64 $options "$out" "${all[@]}"
  expect_status 0 "--fit 64x64 $options"
  [[ -s err.txt ]] && fail "$options reported: $(cat err.txt)"
  for file in "${all[@]}"; do
    relative=${file#photos/}
    result=$out/${relative%.*}.$extension
    [[ -f $result ]] || { fail "$options made no $result"; continue; }
    rm -f direct plain.bmp
    input=$file
    # tavimo-many gives a version 5 BMP as its version 3 form.
    [[ $file == *.bmp ]] && "$helper" plain-bmp "$file" plain.bmp && input=plain.bmp
    # shellcheck disable=SC2086
    "$helper" transform $options fit=64x64 "$input" "$work/direct" >/dev/null || fail "transform $options $file failed"
    expect_same "$result" direct
  done
done <<'CASES'
png|--format png --convert
jpg|--format jpg --smooth --convert --auto-rotate
jpg|--format jpg --quality 30 --convert
webp|--format webp --convert --background 203040
tif|--smooth --convert
CASES
[[ $(file -b options-jpg-formatjpgsmoothconvertautorotate/phone/IMG_0001.jpg) == *', 42x64,'* ]] ||
  fail "--auto-rotate did not turn the photo upright: $(file -b options-jpg-formatjpgsmoothconvertautorotate/phone/IMG_0001.jpg)"
(($(stat -c %s options-jpg-formatjpgquality30convert/2019/IMG_0001.jpg) <
  $(stat -c %s options-jpg-formatjpgsmoothconvertautorotate/2019/IMG_0001.jpg))) ||
  fail "--quality 30 did not make a smaller JPEG"
run --fit 64x64 plain-out photos/2019/IMG_0001.jpg
expect_same plain-out/IMG_0001.tif "$(cd "$work" && rm -rf alone && "$many" -q --fit 64x64 alone photos/2019/IMG_0001.jpg && echo alone/IMG_0001.tif)"
while IFS='|' read -r args message; do
  eval "run $args"
  expect_status 2 "tavimo-many $args"
  expect_report "$message"
done <<'CASES'
--format gif 0.5 bad-out a.png|--format must be tif, png, jpg or webp, not gif
--quality 0 --format jpg 0.5 bad-out a.png|--quality must be a whole number from 1 to 100, not 0
--quality 50 0.5 bad-out a.png|--quality is for --format jpg or webp
--convert --background white 0.5 bad-out a.png|--background must be RRGGBB
--background ffffff 0.5 bad-out a.png|--background is for --convert
CASES

if ((failures)); then
  echo "$failures checks failed"
  exit 1
fi
echo "tavimo-many on a photo library: all checks passed"
