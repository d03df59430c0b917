#!/usr/bin/env bash
# The benchmark: encodes the shared clips with vesk at every preset and rate point, and with the
# peer (OpenH264) at the bitrates vesk reached, measures every stream against its source with
# vcheck, and prints one table, then both encoders side by side with their BD-rate.
#   bench/run.sh [--build DIR] [--out DIR] [--clips "NAME..."] [--presets "P..."] [--bd-preset P]
#                [--timeout SECONDS] [--threads N] [--no-peer]
# Both encoders run with N threads (default 1): vesk's frame threads delay its bitrate feedback
# by one frame each, which leaves the bitrate points of the short clips far off their targets.
# A run that fails (vesk without its encoder, say) or outlasts the timeout (default 600 s) shows
# "n/a" and the benchmark goes on.
# See bench/README.md.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
media="${VESK_MEDIA_DIR:-$root/../shared/media}"
[ -d "$media" ] || media=/work/shared/media
build="$root/build"
out=""
presets="ultrafast superfast veryfast faster fast medium slow slower veryslow placebo"
bd_preset=medium
limit=600
threads=1
peer=1
# name file size(raw only) fps low-bitrate high-bitrate, then the peer's fallback targets for the
# four BD points (crf18 crf23 crf28 low bitrate) when vesk gave no bitrate there.
# The low bitrate is meant to lie below the rate of CRF 28 and the high one above it (the short
# clips land well below their targets: the one-pass control has no time to settle),
# so that the four BD points spread out in PSNR. The peer reaches no lower than about 105 kb/s on
# static and 180 kb/s on people: their low bitrates stay within its reach.
clip_table="foreman_cif_60f foreman_cif_60f.y4m - 30 150 600 2000 1000 500 150
mobile_cif_30f mobile_cif_30f.y4m - 30 500 2000 5000 2500 1200 500
people_320x192_9f people_320x192_9f.yuv 320x192 30 200 750 1200 600 300 200
static_152x100_10f static_152x100_10f.yuv 152x100 30 150 250 300 150 80 150"
clips="$(cut -d' ' -f1 <<<"$clip_table" | tr '\n' ' ')"

usage() { sed -n '5,6p' "$0" | sed 's/^# *//' >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --clips) clips="$2"; shift 2 ;;
    --presets) presets="$2"; shift 2 ;;
    --bd-preset) bd_preset="$2"; shift 2 ;;
    --timeout) limit="$2"; shift 2 ;;
    --threads) threads="$2"; shift 2 ;;
    --no-peer) peer=0; shift ;;
    *) usage ;;
  esac
done
[ $# -eq 0 ] || usage
vesk="$build/vesk"
vcheck="$build/tools/vcheck"
peer_bin="$build/bench/bench_peer_openh264"
[ -x "$vcheck" ] || { echo "run.sh: no $vcheck (configure with VESK_DEPS_PREFIX: tools/build.sh)" >&2; exit 1; }
if [ "$peer" = 1 ] && [ ! -x "$peer_bin" ]; then
  echo "run.sh: no $peer_bin (bench/setup.sh, then re-run cmake and ninja); the peer is left out" >&2
  peer=0
fi
[ -n "$out" ] || out="$(mktemp -d /tmp/vesk-bench.XXXXXX)"
mkdir -p "$out" || exit 1

declare -A result    # "clip|encoder|point" at the BD preset -> "kbps psnr_y"
declare -A curve     # "clip|preset" -> vesk's "kbps:psnr_y," at the four BD points
row_format='%-19s %-8s %-9s %-7s %8s %9s %7s %7s %7s\n'
printf "$row_format" clip encoder preset rate fps kb/s PSNR-Y PSNR SSIM
printf "$row_format" | tr ' ' '-'

# measure CLIP ENCODER PRESET POINT STREAM SOURCE SIZE FPS START END STATUS: prints the row and
# keeps kb/s and PSNR-Y for the side-by-side table.
measure() {
  local clip=$1 enc=$2 preset=$3 point=$4 stream=$5 src=$6 size=$7 fps=$8 t0=$9 t1=${10} status=${11}
  local line="" fields="n/a n/a n/a n/a n/a"
  if [ "$status" = 0 ] && [ -s "$stream" ]; then
    local args=(--ref "$src")
    [ "$size" = - ] || args+=(--size "$size")
    line=$("$vcheck" "${args[@]}" "$stream" 2>>"$stream.log" | grep '^average ')
  fi
  if [ -n "$line" ]; then
    fields=$(awk -v l="$line" -v bytes="$(stat -c %s "$stream")" -v rate="$fps" -v t0="$t0" -v t1="$t1" 'BEGIN {
      n = split(l, kv, " ")
      for (i = 2; i <= n; i++) { split(kv[i], p, "="); v[p[1]] = p[2] }
      printf "%.1f %.1f %.3f %.3f %.4f", v["frames"] / (t1 - t0), bytes * 8 * rate / v["frames"] / 1000,
             v["psnr_y"], v["psnr"], v["ssim"] }')
  fi
  # shellcheck disable=SC2086
  printf "$row_format" "$clip" "$enc" "$preset" "$point" $fields
  if [ "$preset" = "$bd_preset" ] || [ "$enc" = openh264 ]; then
    result["$clip|$enc|$point"]="$(awk '{ print $2, $3 }' <<<"$fields")"
  fi
  # The high bitrate is left out: a bitrate point need not lie on the curve of the CRF points
  # (the control spends its bits otherwise), and the fit through a crossing is unreliable.
  if [ "$enc" = vesk ] && [ "$point" != "${br_hi}k" ]; then
    curve["$clip|$preset"]+="$(awk '{ print $2 ":" $3 }' <<<"$fields"),"
  fi
}

# Per clip, the BD-rate of every preset against the BD preset over the four BD points (PSNR-Y):
# a slower preset should not need more bits for the same quality than a faster one.
preset_bd() {
  echo
  printf '%-19s %-9s %s\n' clip preset "BD-rate against $bd_preset (PSNR-Y; cubic, piecewise cubic)"
  for clip in $clips; do
    local anchor=${curve["$clip|$bd_preset"]:-}
    for preset in $presets; do
      local test=${curve["$clip|$preset"]:-} poly=n/a pchip=n/a
      if [ -n "$anchor" ] && [ -n "$test" ] && ! grep -q n/a <<<"$anchor$test"; then
        poly=$(python3 "$here/bdrate.py" "${anchor%,}" "${test%,}" 2>/dev/null)
        pchip=$(python3 "$here/bdrate.py" --pchip "${anchor%,}" "${test%,}" 2>/dev/null)
      fi
      [ "$poly" = n/a ] || poly+=" %"
      [ "$pchip" = n/a ] || pchip+=" %"
      # A curve whose rate does not rise with its PSNR makes the fit unreliable: the row says so.
      if [ -n "$anchor" ] && [ -n "$test" ] &&
         python3 "$here/bdrate.py" "${anchor%,}" "${test%,}" 2>&1 >/dev/null | grep -q warning; then
        pchip+=" (unreliable fit)"
      fi
      printf '%-19s %-9s %s, %s\n' "$clip" "$preset" "$poly" "$pchip"
    done
  done
}

for clip in $clips; do
  entry=$(awk -v c="$clip" '$1 == c' <<<"$clip_table")
  [ -n "$entry" ] || { echo "run.sh: unknown clip $clip (known: $(cut -d' ' -f1 <<<"$clip_table" | tr '\n' ' '))" >&2; exit 2; }
  read -r _ file size fps br_lo br_hi _ <<<"$entry"
  src="$media/$file"
  in_args=()
  [ "$size" = - ] || in_args=(--input-res "$size" --fps "$fps")
  for preset in $presets; do
    for point in crf18 crf23 crf28 "${br_lo}k" "${br_hi}k"; do
      case "$point" in crf*) rc=(--crf "${point#crf}") ;; *) rc=(--bitrate "${point%k}") ;; esac
      stream="$out/$clip.vesk.$preset.$point.264"
      t0=$EPOCHREALTIME
      timeout "$limit" "$vesk" --preset "$preset" --threads "$threads" "${rc[@]}" "${in_args[@]}" -o "$stream" "$src" >"$stream.log" 2>&1
      status=$?
      t1=$EPOCHREALTIME
      measure "$clip" vesk "$preset" "$point" "$stream" "$src" "$size" "$fps" "$t0" "$t1" "$status"
    done
  done
done

[ "$peer" = 1 ] || { preset_bd; echo "streams and logs: $out"; exit 0; }

# The peer at the bitrates vesk reached at the four BD points of the BD preset; where vesk has no
# figure, at the clip's fallback target (the point is then shown as that target).
declare -A peer_point   # "clip|bd point" -> the peer's row label
for clip in $clips; do
  entry=$(awk -v c="$clip" '$1 == c' <<<"$clip_table")
  read -r _ file size fps br_lo _ f1 f2 f3 f4 <<<"$entry"
  src="$media/$file"
  fallback=("$f1" "$f2" "$f3" "$f4")
  i=0
  for point in crf18 crf23 crf28 "${br_lo}k"; do
    target=$(awk '{ print $1 }' <<<"${result["$clip|vesk|$point"]:-n/a}")
    if [ "$target" = n/a ]; then
      target=${fallback[$i]}
      label="${target}k"
    else
      label="@$point"
    fi
    i=$((i + 1))
    peer_point["$clip|$point"]="$label"
    stream="$out/$clip.openh264.$label.264"
    args=(--bitrate "$target" --fps "$fps" --threads "$threads")
    [ "$size" = - ] || args+=(--size "$size")
    t0=$EPOCHREALTIME
    timeout "$limit" "$peer_bin" "${args[@]}" -o "$stream" "$src" >"$stream.log" 2>&1
    status=$?
    t1=$EPOCHREALTIME
    measure "$clip" openh264 - "$label" "$stream" "$src" "$size" "$fps" "$t0" "$t1" "$status"
  done
done

preset_bd

# Side by side, with the BD-rate of vesk against the peer over the four points (PSNR-Y; negative:
# vesk needs fewer bits for the same quality).
echo
side_format='%-19s %-7s | %9s %7s | %-7s %9s %7s\n'
printf "$side_format" clip point "vesk kb/s" PSNR-Y peer "kb/s" PSNR-Y
for clip in $clips; do
  entry=$(awk -v c="$clip" '$1 == c' <<<"$clip_table")
  read -r _ _ _ _ br_lo _ <<<"$entry"
  anchor="" test=""
  for point in crf18 crf23 crf28 "${br_lo}k"; do
    label=${peer_point["$clip|$point"]}
    v=${result["$clip|vesk|$point"]:-n/a n/a}
    p=${result["$clip|openh264|$label"]:-n/a n/a}
    # shellcheck disable=SC2086
    printf "$side_format" "$clip" "$point" $v "$label" $p
    test+="$(awk '{ print $1 ":" $2 }' <<<"$v"),"
    anchor+="$(awk '{ print $1 ":" $2 }' <<<"$p"),"
  done
  if grep -q n/a <<<"$anchor$test"; then
    poly=n/a pchip=n/a
  else
    poly=$(python3 "$here/bdrate.py" "${anchor%,}" "${test%,}")
    pchip=$(python3 "$here/bdrate.py" --pchip "${anchor%,}" "${test%,}")
  fi
  [ "$poly" = n/a ] || poly+=" %"
  [ "$pchip" = n/a ] || pchip+=" %"
  echo "$clip BD-rate of vesk ($bd_preset) against openh264 (PSNR-Y): cubic $poly, piecewise cubic $pchip"
done
echo "streams and logs: $out"
