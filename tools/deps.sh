#!/usr/bin/env bash
# Sets up everything vesk builds against, on Debian 12 as root:
#   1. the build tools from the distribution;
#   2. FFmpeg 5.1 built from the distribution's own source package: shared libraries with
#      decoders, demuxers and parsers only, and ffprobe (an inspector for the container tests);
#      no other program, no encoder, no network, no external codec libraries;
#   3. FFMS2 from the distribution's binary packages, unpacked (not installed) beside it;
#   4. a check that FFMS2 resolves its FFmpeg libraries inside our prefix.
# Everything lands in a cache outside the clone, keyed by a hash of this script (which holds
# the whole configuration), so a second run does nothing and a changed configuration rebuilds.
#
#   tools/deps.sh            set up (or verify) and print "deps prefix: DIR" last
#   tools/deps.sh --prefix   print the prefix path only, doing no work
set -euo pipefail

script="$(readlink -f "${BASH_SOURCE[0]}")"
key="$(sha256sum "$script" | cut -c1-16)"
cache="${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/vesk/deps-$key"
prefix="$cache/prefix"

if [ "${1:-}" = "--prefix" ]; then
  echo "$prefix"
  exit 0
elif [ $# -gt 0 ]; then
  echo "usage: $0 [--prefix]" >&2
  exit 2
fi

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

# Build tools. zlib is needed by the PNG decoder; clang and its runtime libraries (libFuzzer and
# the sanitizers) build the fuzz targets; mkvtoolnix inspects the Matroska files the tests write.
# Nothing here depends on the distribution's FFmpeg.
apt_packages=(build-essential cmake ninja-build nasm pkg-config libgtest-dev dpkg-dev
              zlib1g-dev xz-utils ca-certificates clang libclang-rt-14-dev mkvtoolnix)

ffmpeg_config=(
  --disable-everything --disable-autodetect
  --enable-shared --disable-static --enable-pic --enable-rpath
  --disable-programs --enable-ffprobe --disable-doc --disable-network
  --disable-avdevice --disable-avfilter --disable-postproc
  --enable-avcodec --enable-avformat --enable-avutil --enable-swscale --enable-swresample
  --enable-zlib
  --enable-decoder=h264,mpeg2video,mpeg4,vp8,vp9,hevc,mjpeg,ffv1,png,rawvideo
  --enable-demuxer=matroska,mov,avi,flv,mpegts,mpegps,h264,yuv4mpegpipe,rawvideo,image2,image2pipe
  --enable-parser=h264,mpegvideo,mpeg4video,vp8,vp9,hevc,mjpeg,png
  --enable-protocol=file,pipe
)

# Sonames libffms2 must find in our prefix.
ffmpeg_sonames=(libavcodec.so.59 libavformat.so.59 libavutil.so.57 libswscale.so.6 libswresample.so.4)

timings=()
script_start=$(date +%s.%N)
step_start=0
begin() { step_name="$1"; step_start=$(date +%s.%N); echo "== $step_name"; }
end() {
  local t
  t=$(awk -v a="$step_start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  timing "$step_name" "$t" "${1:-done}"
}
timing() { timings+=("$(printf '%-40s %7s s  %s' "$1" "$2" "$3")"); }
die() { echo "deps.sh: error: $*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || die "run as root (it installs packages with apt-get)"

mkdir -p "$cache"
# One set-up at a time per configuration: a second caller waits and then finds it done.
exec 9>"$cache/lock"
flock 9

apt_updated=0
apt_update() {
  if [ "$apt_updated" = 0 ]; then
    apt-get update -qq
    apt_updated=1
  fi
}

begin "build tools (apt-get)"
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt_update
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  end "installed: ${missing[*]}"
else
  end "already installed"
fi

# The distribution's FFmpeg library packages must stay off the machine: they pull in encoders.
for p in libavcodec59 libavformat59 libavutil57 libswscale6 libswresample4; do
  if dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed; then
    die "the distribution's $p is installed; this project must not have it (apt-get purge $p)"
  fi
done

if [ -f "$prefix/.ffmpeg-done" ]; then
  timing "FFmpeg" 0 "cached"
else
  begin "deb-src entry"
  srclist=/etc/apt/sources.list.d/vesk-deb-src.sources
  if [ -f "$srclist" ] || grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    end "present"
  else
    # Same URIs, suites and components as the binary sources, as source entries.
    tmp="$srclist.tmp"
    : >"$tmp"
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      sed -e 's/^Types:.*/Types: deb-src/' "$f" >>"$tmp"
      echo >>"$tmp"
    done
    if [ -f /etc/apt/sources.list ]; then
      grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >/etc/apt/sources.list.d/vesk-deb-src.list || true
    fi
    mv "$tmp" "$srclist"
    apt_updated=0
    end "written to $srclist"
  fi

  begin "FFmpeg source (apt-get source)"
  apt_update
  rm -rf "$cache/src" "$cache/build" "$prefix"
  mkdir -p "$cache/src"
  (cd "$cache/src" && apt-get source -qq ffmpeg >/dev/null)
  srcdir=$(find "$cache/src" -mindepth 1 -maxdepth 1 -type d -name 'ffmpeg-*' | head -n 1)
  [ -n "$srcdir" ] && [ -x "$srcdir/configure" ] || die "apt-get source ffmpeg gave no source tree"
  version=$(sed -n 's/^Version: //p' "$cache"/src/ffmpeg_*.dsc | head -n 1)
  case "$version" in *:5.1.*|5.1.*) ;; *) die "expected FFmpeg 5.1, got '$version'" ;; esac
  end "ffmpeg $version"

  begin "FFmpeg configure"
  mkdir -p "$cache/build"
  (cd "$cache/build" && "$srcdir/configure" --prefix="$prefix" --libdir="$prefix/lib" \
     --shlibdir="$prefix/lib" --incdir="$prefix/include" "${ffmpeg_config[@]}" >configure.log 2>&1) \
    || { tail -n 30 "$cache/build/configure.log" >&2; die "FFmpeg configure failed (log: $cache/build/configure.log)"; }
  end

  begin "FFmpeg build (make -j$jobs)"
  make -C "$cache/build" -j"$jobs" >"$cache/build/make.log" 2>&1 \
    || { tail -n 30 "$cache/build/make.log" >&2; die "FFmpeg build failed (log: $cache/build/make.log)"; }
  end

  begin "FFmpeg install"
  make -C "$cache/build" install >"$cache/build/install.log" 2>&1 \
    || { tail -n 30 "$cache/build/install.log" >&2; die "FFmpeg install failed"; }
  rm -rf "$prefix/share"  # example programs only
  echo "$version" >"$prefix/.ffmpeg-done"
  end
fi

if [ -f "$prefix/.ffms2-done" ]; then
  timing "FFMS2" 0 "cached"
else
  begin "FFMS2 (apt-get download, dpkg -x)"
  apt_update
  dl="$cache/ffms2"
  rm -rf "$dl"
  mkdir -p "$dl/root"
  (cd "$dl" && apt-get download -qq libffms2-5 libffms2-dev)
  for deb in "$dl"/*.deb; do dpkg -x "$deb" "$dl/root"; done
  mkdir -p "$prefix/lib/pkgconfig" "$prefix/include"
  cp -a "$dl"/root/usr/lib/x86_64-linux-gnu/libffms2.so* "$prefix/lib/"
  cp -a "$dl"/root/usr/include/. "$prefix/include/"
  sed -e "s|^prefix=.*|prefix=$prefix|" -e "s|^libdir=.*|libdir=$prefix/lib|" \
      -e "s|^includedir=.*|includedir=$prefix/include|" \
      "$dl"/root/usr/lib/x86_64-linux-gnu/pkgconfig/ffms2.pc >"$prefix/lib/pkgconfig/ffms2.pc"
  # Only the library name in a relative link: keep libffms2.so pointing inside the prefix.
  [ -e "$prefix/lib/libffms2.so" ] || die "libffms2.so missing after unpacking"
  ls "$dl"/*.deb | xargs -n1 basename >"$prefix/.ffms2-done"
  end "$(tr '\n' ' ' <"$prefix/.ffms2-done")"
fi

begin "check: FFMS2 links our FFmpeg"
ffms_lib=$(readlink -f "$prefix/lib/libffms2.so")
ldd_out=$(LD_LIBRARY_PATH="$prefix/lib" ldd "$ffms_lib")
if grep -q 'not found' <<<"$ldd_out"; then
  echo "$ldd_out" >&2
  die "libffms2 has unresolved libraries"
fi
for so in "${ffmpeg_sonames[@]}"; do
  where=$(awk -v so="$so" '$1 == so { print $3 }' <<<"$ldd_out")
  [ -n "$where" ] || { echo "$ldd_out" >&2; die "libffms2 does not link $so"; }
  case "$(readlink -f "$where")" in
    "$prefix"/lib/*) ;;
    *) echo "$ldd_out" >&2; die "$so resolves to $where, outside $prefix" ;;
  esac
done
# FFmpeg's own libraries find each other through their rpath, without LD_LIBRARY_PATH.
if ldd "$prefix/lib/libavformat.so.59" | grep -q 'not found'; then
  die "libavformat does not resolve its FFmpeg libraries by itself"
fi
end "ok"

echo "== timings"
printf '%s\n' "${timings[@]}"
timing "total" "$(awk -v a="$script_start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')" ""
printf '%s\n' "${timings[-1]}"
echo "deps prefix: $prefix"
