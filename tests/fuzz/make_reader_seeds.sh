#!/bin/sh
# Writes the seed corpus of the movie reader's harnesses (movie_reader_fuzzer, mxf_reader_fuzzer): one
# small ffmpeg-made MXF file of each family the reader plays, a few frames each at the smallest picture
# the format allows, with PCM sound. Usage: make_reader_seeds.sh FOLDER
set -eu
out=${1:?usage: make_reader_seeds.sh FOLDER}
mkdir -p "$out"
ff="ffmpeg -nostdin -v error -y"
picture() { echo "-f lavfi -i testsrc=size=$1:rate=25:duration=$2"; }
sound() { echo "-f lavfi -i sine=r=48000:duration=$1"; }

# MPEG-2 4:2:2 long GOP (I, B, B, P), interlaced, stereo PCM; once seekable, once written to a pipe so
# that its header partition stays open.
$ff $(picture 64x64 0.24) $(sound 0.24) -c:v mpeg2video -pix_fmt yuv422p -g 6 -bf 2 -flags +ildct+ilme \
    -c:a pcm_s16le -ac 2 -f mxf "$out/mpeg2_422_long_gop_pcm.mxf"
$ff $(picture 64x64 0.24) $(sound 0.24) -c:v mpeg2video -pix_fmt yuv422p -g 6 -bf 2 \
    -c:a pcm_s16le -ac 2 -f mxf - >"$out/mpeg2_422_open_header_pcm.mxf"
# MPEG-2 as OP-Atom, picture only.
$ff $(picture 64x64 0.12) -c:v mpeg2video -pix_fmt yuv422p -f mxf_opatom "$out/mpeg2_opatom.mxf"
# D10 (IMX 30) at its one picture size, 608 lines, one frame, four channels of PCM in its sound element.
$ff $(picture 720x608 0.04) $(sound 0.04) -c:v mpeg2video -pix_fmt yuv422p -b:v 30M -minrate 30M \
    -maxrate 30M -bufsize 1200000 -g 1 -flags +ildct+low_delay -intra_vlc 1 -non_linear_quant 1 -qmax 28 \
    -ps 1 -rc_init_occupancy 1200000 -rc_max_vbv_use 1 -rc_min_vbv_use 1 -dc 10 -c:a pcm_s16le -ac 4 \
    -f mxf_d10 "$out/d10_30_pcm.mxf"
# DV25 at its one picture size, stereo PCM.
$ff $(picture 720x576 0.08) $(sound 0.08) -c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le -ac 2 \
    -f mxf "$out/dv25_pcm.mxf"
# H.264 long GOP, mono PCM.
$ff $(picture 64x64 0.24) $(sound 0.24) -c:v libx264 -preset ultrafast -pix_fmt yuv420p \
    -x264-params keyint=4:min-keyint=4:bframes=2 -c:a pcm_s16le -ac 1 -f mxf "$out/h264_long_gop_pcm.mxf"
# AVC-Intra 50 at its smallest picture, 1440x1080 interlaced, one frame, mono PCM.
$ff $(picture 1440x1080 0.04) $(sound 0.04) -c:v libx264 -pix_fmt yuv420p10le -avcintra-class 50 \
    -flags +ildct -c:a pcm_s16le -ac 1 -f mxf "$out/avc_intra50_pcm.mxf"
