#!/usr/bin/env python3
"""Writes the shipped profile sets and their catalogues.

    python3 scripts/make_profiles.py          check the table, then (re)write both sets
    python3 scripts/make_profiles.py --check  check the table and that the files on disk match it

Output (relative to the repository):
    data/Profiles/English/NN_<group>/<id>.pf   one profile per file, English texts
    data/Profiles/Chinese/NN_<group>/<id>.pf   the same profiles with Chinese texts
    data/Profiles/<set>/pficon.con             catalogue: every group and profile with its icon

Both sets carry the same profile ids (file base names), the same group names (the exact
English group texts the program classifies by) and the same parameters; only names,
descriptions and the shown texts of the choice lists differ. The icon of every group and
profile is drawn by scripts/make_profile_icons.py, which takes the icon names from here.

Before anything is written, every profile is checked against what the encoders of the
media libraries accept (sample rates, bit rates, frame sizes, channel counts, containers),
so that a mistake in the table fails here and not in the middle of a user's batch. Two
profiles with the same parameters are refused as well: each profile must give a different
output.

Profiles may carry engine option lines ("opts", written as the element ExtOptions): the
program applies them after the encoder's preset. Device profiles use them for the H.264
profile and level their device plays (the engine's "profile" option takes the numbers of
the H.264 profiles: 66 Baseline, 77 Main, 100 High).
"""

import os
import shutil
import sys
from dataclasses import dataclass, field
from typing import List, Optional, Tuple
from xml.sax.saxutils import escape, quoteattr

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROFILE_ROOT = os.path.join(ROOT, "data", "Profiles")
LANGS = ("English", "Chinese")

# ---------------------------------------------------------------------------------------------
# Groups, in the order they should appear in the profile tree. Folder names are numbered so
# that a folder walk in name order reads the groups in this order.

KIND_VIDEO, KIND_AUDIO, KIND_PICTURE = "video", "audio", "picture"


@dataclass(frozen=True)
class Group:
    slug: str  # folder and icon name part
    name: str  # exact group text; the program classifies profiles by it
    kind: str


GROUPS = [
    Group("phone", "Mobile Phone", KIND_VIDEO),
    Group("appletv", "Apple TV", KIND_VIDEO),
    Group("pmp", "Portable Multimedia Device", KIND_VIDEO),
    Group("video", "Common Video", KIND_VIDEO),
    Group("hd", "HD Video", KIND_VIDEO),
    Group("wiids", "Wii and DS", KIND_VIDEO),
    Group("iphone", "iPhone", KIND_VIDEO),
    Group("ipod", "iPod", KIND_VIDEO),
    Group("ps3", "PS3", KIND_VIDEO),
    Group("psp", "PSP", KIND_VIDEO),
    Group("xbox", "Xbox HD Video", KIND_VIDEO),
    Group("zune", "Zune", KIND_VIDEO),
    Group("audio", "Common Audio", KIND_AUDIO),
    Group("lossless", "Lossless Audio", KIND_AUDIO),
    Group("picture", "Picture and Animation", KIND_PICTURE),
]
GROUP_BY_SLUG = {g.slug: g for g in GROUPS}

# The lists the reader classifies group names with; every group above must pass one of them.
VIDEO_GROUP_LIST = ("Mobile Phone|Apple TV|Portable Multimedia Device|Common Video|Wii and DS|"
                    "HD Video|iPhone|iPod|PS3|PSP|Xbox HD Video|Zune|")
AUDIO_GROUP_LIST = "Common Audio|Lossless Audio|"
PICTURE_GROUP_LIST = "Picture and Animation|"


def group_icon_name(slug: str) -> str:
    return "group_%s.bmp" % slug


def profile_icon_name(slug: str, label: str) -> str:
    return "%s_%s.bmp" % (slug, "".join(c for c in label.lower() if c.isalnum()))


# ---------------------------------------------------------------------------------------------
# Texts shared by many profiles. Every pair is (English, Chinese).

VIDEO_NAMES = {
    "h264": "H.264", "mpeg4": "MPEG-4", "h263": "H.263", "flv": "Sorenson H.263",
    "wmv3x": "WMV", "realvideo": "RealVideo", "mpeg1video": "MPEG-1", "mpeg2video": "MPEG-2",
    "libtheora": "Theora", "libvpx": "VP8", "dvvideo": "DV", "mjpeg": "Motion JPEG",
    "libx265": "HEVC", "libvpx-vp9": "VP9", "libsvtav1": "AV1",
}
AUDIO_NAMES = {
    "aac": "AAC", "mp3": "MP3", "mp2": "MP2", "ac3": "AC-3", "wmav2": "WMA", "vorbis": "Vorbis",
    "libopus": "Opus", "flac": "FLAC", "alac": "ALAC", "pcm_s16le": "PCM", "pcm_s24le": "PCM",
    "pcm_s16be": "PCM", "rmaudio": "AC-3",
}

SIZE_NAMES = {
    "128x96": "SQCIF", "176x144": "QCIF", "352x288": "CIF", "704x576": "4CIF",
    "160x120": "QQVGA", "220x176": "QCIF+", "320x240": "QVGA", "400x240": "WQVGA",
    "480x272": "WQVGA", "368x208": "PSP", "480x320": "HVGA", "480x360": "nHD 4:3",
    "640x360": "nHD", "640x480": "VGA", "720x432": "Apple TV", "800x480": "WVGA",
    "800x600": "SVGA", "854x480": "FWVGA", "960x540": "qHD", "960x640": "DVGA",
    "1024x768": "XGA", "1024x600": "WSVGA", "1280x720": "720p", "1920x1080": "1080p", "352x240": "NTSC",
    "480x480": "NTSC", "480x576": "PAL", "720x480": "NTSC", "720x576": "PAL",
    "704x480": "NTSC", "256x192": "DS", "480x240": "3DS",
}

# Shown text and value text of the "keep the source's size" entry; the value is cut at " (".
AUTO_SIZE = (("Auto (same as source)", "Auto (same as source)"), ("自动 (保持原尺寸)", "Auto (保持原尺寸)"))
CHANNELS = (("Mono", "Stereo"), ("单声道", "立体声"))
# "Auto" keeps the source's rate or channels (lossless profiles).
AUTO_CHANNELS = ("As source", "与源相同")
RANK_BELOW = (("Lowest", "Lower", "Low"), ("最低", "较低", "低"))
RANK_NORMAL = ("Normal", "标准")
RANK_ABOVE = (("High", "Higher", "Very high", "Highest"), ("高", "较高", "很高", "最高"))
PT_TEXTS = (("From the start", "After 1 s", "After 5 s", "After 10 s"),
            ("从开头", "第 1 秒", "第 5 秒", "第 10 秒"))
PT_VALUES = (0, 1, 5, 10)
VOLUME_LIST = "64,128,192,256,320,384,512"

SUMMARY = {
    "video": ("%s video, %s audio", "%s 视频，%s 音频"),
    "audio": ("%s audio", "%s 音频"),
    "picture": ("%s picture", "%s 图片"),
    "animation": ("animated %s", "%s 动画"),
}

# Sample rates offered for each audio encoder (advanced list; the panel does not show it).
RATE_LISTS = {
    "aac": [8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000],
    "mp3": [8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000],
    "mp2": [16000, 22050, 24000, 32000, 44100, 48000],
    "ac3": [32000, 44100, 48000],
    "rmaudio": [32000, 44100, 48000],
    "wmav2": [8000, 11025, 16000, 22050, 32000, 44100, 48000],
    "vorbis": [22050, 32000, 44100, 48000],
    "libopus": [8000, 12000, 16000, 24000, 48000],
    "lossless": [8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000],
}
FLASH_RATES = [11025, 22050, 44100]

FRAME_RATES = "Auto,10,12,15,20,23.976,24,25,29.97,30"
MPEG_FRAME_RATES = "Auto,23.976,24,25,29.97,30"
ASPECTS = "Auto,4:3,16:9"


# ---------------------------------------------------------------------------------------------
# The profile table.


@dataclass
class Profile:
    id: str
    group: Group
    label: str  # short format text on the profile icon
    name: Tuple[str, str]
    purpose: Tuple[str, str]
    sname: str
    fmt: str
    ext: str
    acodec: str = ""
    ab: Optional[int] = None  # None: no "ab" element (PCM and lossless)
    abs: List[int] = field(default_factory=list)
    ar: object = 44100  # Hz, or "Auto" (as the source)
    ac: object = 2  # channels, or "Auto" (as the source)
    vcodec: str = ""
    s: str = ""
    sizes: List[str] = field(default_factory=list)
    b: Optional[int] = None
    bs: List[int] = field(default_factory=list)
    r: str = "Auto"
    aspect: Optional[str] = None
    animation: bool = False
    opts: List[str] = field(default_factory=list)  # engine option lines, after the preset

    @property
    def icon(self) -> str:
        return profile_icon_name(self.group.slug, self.label)


PROFILES: List[Profile] = []
_counters = {}


def _add(slug: str, what: str, **kw) -> None:
    group = GROUP_BY_SLUG[slug]
    n = _counters.get(slug, 0) + 1
    _counters[slug] = n
    PROFILES.append(Profile(id="%s_%02d_%s" % (slug, n, what), group=group, **kw))


def video(slug, what, label, name, purpose, *, sname, fmt, ext, vcodec, s, sizes, b, bs, acodec,
          ab, abs, ar, ac, r="Auto", aspect=None, opts=()):
    _add(slug, what, label=label, name=name, purpose=purpose, sname=sname, fmt=fmt, ext=ext,
         vcodec=vcodec, s=s, sizes=sizes, b=b, bs=bs, r=r, aspect=aspect, acodec=acodec, ab=ab,
         abs=abs, ar=ar, ac=ac, opts=list(opts))


def audio(slug, what, label, name, purpose, *, sname, fmt, ext, acodec, ab, abs, ar, ac,
          opts=()):
    _add(slug, what, label=label, name=name, purpose=purpose, sname=sname, fmt=fmt, ext=ext,
         acodec=acodec, ab=ab, abs=abs, ar=ar, ac=ac, opts=list(opts))


def picture(slug, what, label, name, purpose, *, fmt, ext, vcodec, s, sizes, r="Auto",
            animation=False):
    _add(slug, what, label=label, name=name, purpose=purpose, sname=label, fmt=fmt, ext=ext,
         vcodec=vcodec, s=s, sizes=sizes, r=r, animation=animation)


# Audio settings used by many video profiles.
AAC_LOW = dict(acodec="aac", ab=32, abs=[24, 32, 48, 64], ar=22050, ac=1)
AAC_PHONE = dict(acodec="aac", ab=64, abs=[32, 48, 64, 96, 128], ar=44100, ac=2)
AAC = dict(acodec="aac", ab=128, abs=[64, 96, 128, 160, 192], ar=44100, ac=2)
AAC_48 = dict(acodec="aac", ab=128, abs=[64, 96, 128, 160, 192], ar=48000, ac=2)
AAC_HD = dict(acodec="aac", ab=160, abs=[128, 160, 192, 256], ar=48000, ac=2)
MP3 = dict(acodec="mp3", ab=128, abs=[64, 96, 128, 160, 192, 256, 320], ar=44100, ac=2)
MP3_48 = dict(acodec="mp3", ab=192, abs=[128, 160, 192, 256, 320], ar=48000, ac=2)
MP3_FLASH_LOW = dict(acodec="mp3", ab=64, abs=[32, 48, 64, 96, 128], ar=22050, ac=2)
MP2 = dict(acodec="mp2", ab=224, abs=[128, 160, 192, 224, 256, 320, 384], ar=44100, ac=2)
MP2_HD = dict(acodec="mp2", ab=384, abs=[192, 256, 320, 384], ar=48000, ac=2)
AC3 = dict(acodec="ac3", ab=384, abs=[192, 256, 384, 448, 640], ar=48000, ac=2)
# AC-3 keeps a source's surround channels (up to 5.1).
AC3_AUTO = dict(acodec="ac3", ab=384, abs=[192, 256, 384, 448, 640], ar=48000, ac="Auto")
AC3_DVD = dict(acodec="ac3", ab=448, abs=[192, 256, 384, 448], ar=48000, ac=2)
WMA = dict(acodec="wmav2", ab=128, abs=[64, 96, 128, 160, 192], ar=44100, ac=2)
WMA_HD = dict(acodec="wmav2", ab=192, abs=[128, 160, 192, 256], ar=48000, ac=2)
VORBIS = dict(acodec="vorbis", ab=128, abs=[64, 96, 128, 160, 192, 256], ar=44100, ac=2)
OPUS = dict(acodec="libopus", ab=128, abs=[64, 96, 128, 160, 192], ar=48000, ac=2)
# Ogg video files always get FLAC audio (see the ".ogg" rule); no bit rate applies to it.
FLAC_IN_VIDEO = dict(acodec="flac", ab=-1, abs=[], ar=44100, ac=2)
VCD_AUDIO = dict(acodec="mp2", ab=224, abs=[224], ar=44100, ac=2)
SVCD_AUDIO = dict(acodec="mp2", ab=224, abs=[128, 160, 192, 224, 256], ar=44100, ac=2)

# H.264 for devices: the profile and level the device plays, and the most its buffer takes
# (bit/s). The encoder signals the profile its tools need, so the lines choose the tools:
# Baseline has no CABAC, B-frames, 8x8 transform or weighted P-frames; the fast preset every
# H.264 profile starts from gives Main; High adds the 8x8 transform and, for today's screens,
# the usual quality settings. (The engine's "profile" option would reach the audio encoder too.)
# Devices decode 8-bit 4:2:0 only, whatever the source has.
def h264(profile, level=None, maxrate=None, bufsize=None):
    lines = ["pix_fmt=yuv420p"] + {"baseline": ["coder=0", "bf=0", "8x8dct=0", "weightp=0"], "main": ["coder=1"],
             "high": ["me_method=hex", "subq=6", "partitions=i8x8,i4x4,p8x8,b8x8", "refs=3",
                      "bf=3", "b-pyramid=normal", "weightb=1", "mixed-refs=1", "8x8dct=1",
                      "trellis=1"]}[profile]
    if level:
        lines = lines + ["level=%d" % level]
    if maxrate:
        lines = lines + ["maxrate=%d" % maxrate, "bufsize=%d" % (bufsize or maxrate)]
    return lines


BASELINE_13 = h264("baseline", 13, 768000, 2000000)
BASELINE_30 = h264("baseline", 30, 10000000)
BASELINE_31 = h264("baseline", 31, 14000000)
MAIN_30 = h264("main", 30, 10000000)
MAIN_31 = h264("main", 31, 14000000)
HIGH_40 = h264("high", 40, 25000000)
HIGH_41 = h264("high", 41, 50000000, 62500000)
XBOX_H264 = h264("high", 41, 10000000)
FAST_START = ["movflags=+faststart"]
# Interlaced coding (field DCT and field motion), top field first, as HD television sends 1080
# lines. With "Auto" frames a second, task preparation gives the output a standard field rate:
# 50 fields for sources at 25 or 50 frames, 60 for 30 or 60, else 59.94.
INTERLACED_TFF = ["flags=+ilme+ildct", "top=1"]
HEVC = ["pix_fmt=yuv420p", "preset=fast", "x265-params=log-level=error"]
VP9 = ["pix_fmt=yuv420p", "deadline=good", "cpu-used=4", "row-mt=1"]
AV1 = ["pix_fmt=yuv420p", "preset=8"]

H263_SIZES = ["128x96", "176x144", "352x288"]
QVGA_SIZES = ["176x144", "320x240", "400x240", "480x320"]
PMP_SIZES = ["220x176", "320x240", "400x240", "480x272", "640x480"]
AUTO_SIZES = ["Auto", "320x240", "640x480", "720x480", "720x576", "1280x720"]
HD720_SIZES = ["640x360", "960x540", "1280x720"]
HD1080_SIZES = ["1280x720", "1920x1080"]

T = lambda en, zh: (en, zh)  # noqa: E731

# --- Mobile Phone -----------------------------------------------------------------------------
video("phone", "3gp_h263_qcif", "3GP", T("3GP H.263 (176x144)", "3GP H.263 (176x144)"),
      T("For basic mobile phones", "适合普通手机"), sname="H.263", fmt="3gp", ext="3gp",
      vcodec="h263", s="176x144", sizes=H263_SIZES, b=128, bs=[64, 96, 128, 192, 256], r="15",
      **AAC_LOW)
video("phone", "3gp_h263_cif", "3GP", T("3GP H.263 (352x288)", "3GP H.263 (352x288)"),
      T("For mobile phones with a larger screen", "适合大屏幕手机"), sname="H.263", fmt="3gp",
      ext="3gp", vcodec="h263", s="352x288", sizes=H263_SIZES, b=256,
      bs=[128, 192, 256, 384, 512], r="15", **AAC_PHONE)
video("phone", "3gp_mpeg4_qvga", "3GP", T("3GP MPEG-4 (320x240)", "3GP MPEG-4 (320x240)"),
      T("For most multimedia phones", "适合大多数多媒体手机"), sname="MPEG-4", fmt="3gp",
      ext="3gp", vcodec="mpeg4", s="320x240", sizes=QVGA_SIZES, b=384,
      bs=[192, 256, 384, 512, 768], r="25", **AAC_PHONE)
video("phone", "3gp_h264_qvga", "3GP", T("3GP H.264 (320x240)", "3GP H.264 (320x240)"),
      T("For 3G phones", "适合 3G 手机"), sname="H.264", fmt="3gp", ext="3gp", vcodec="h264",
      s="320x240", sizes=["176x144", "320x240", "400x240"], b=384, bs=[192, 256, 384, 512, 640],
      r="25", opts=BASELINE_13, **AAC_PHONE)
video("phone", "3g2_mpeg4_qcif", "3G2", T("3G2 MPEG-4 (176x144)", "3G2 MPEG-4 (176x144)"),
      T("For CDMA phones", "适合 CDMA 手机"), sname="MPEG-4", fmt="3g2", ext="3g2",
      vcodec="mpeg4", s="176x144", sizes=["128x96", "176x144", "320x240"], b=192,
      bs=[96, 128, 192, 256], r="15", **AAC_LOW)
video("phone", "mp4_mpeg4_qvga", "MP4", T("MP4 MPEG-4 (320x240)", "MP4 MPEG-4 (320x240)"),
      T("For phones that play MP4 files", "适合支持 MP4 的手机"), sname="MPEG-4", fmt="mp4",
      ext="mp4", vcodec="mpeg4", s="320x240", sizes=QVGA_SIZES, b=512,
      bs=[256, 384, 512, 768, 1024], **AAC_PHONE)
video("phone", "mp4_h264_hvga", "MP4", T("MP4 H.264 (480x320)", "MP4 H.264 (480x320)"),
      T("For smartphones with an HVGA screen", "适合 HVGA 屏幕的智能手机"), sname="H.264",
      fmt="mp4", ext="mp4", vcodec="h264", s="480x320", sizes=["320x240", "480x320", "640x480"],
      b=512, bs=[256, 384, 512, 768, 1024], opts=BASELINE_30, **AAC)
video("phone", "mp4_h264_wvga", "MP4", T("MP4 H.264 (800x480)", "MP4 H.264 (800x480)"),
      T("For smartphones with a WVGA screen", "适合 WVGA 屏幕的智能手机"), sname="H.264",
      fmt="mp4", ext="mp4", vcodec="h264", s="800x480", sizes=["480x320", "800x480", "854x480"],
      b=1000, bs=[512, 768, 1000, 1500, 2000], opts=BASELINE_31, **AAC)
video("phone", "mp4_h264_720p", "MP4", T("H.264 High 720p", "H.264 High 720p"),
      T("For today's phones and tablets, smaller files", "适合当今的手机和平板电脑，文件较小"),
      sname="H.264", fmt="mp4", ext="mp4", vcodec="h264", s="1280x720",
      sizes=["854x480", "960x540", "1280x720"], b=2500, bs=[1500, 2000, 2500, 3000, 4000],
      opts=HIGH_41, **AAC_HD)
video("phone", "mp4_h264_1080p", "MP4", T("H.264 High 1080p", "H.264 High 1080p"),
      T("For today's phones and tablets in full HD", "适合当今的手机和平板电脑，全高清"),
      sname="H.264", fmt="mp4", ext="mp4", vcodec="h264", s="1920x1080",
      sizes=["1280x720", "1920x1080"], b=5000, bs=[3000, 4000, 5000, 6000, 8000], opts=HIGH_41,
      acodec="aac", ab=192, abs=[128, 160, 192, 256], ar=48000, ac=2)
video("phone", "avi_mpeg4_qvga", "AVI", T("AVI MPEG-4 (320x240)", "AVI MPEG-4 (320x240)"),
      T("For phones that play AVI files", "适合支持 AVI 的手机"), sname="Xvid", fmt="avi",
      ext="avi", vcodec="mpeg4", s="320x240", sizes=QVGA_SIZES, b=512,
      bs=[256, 384, 512, 768, 1024], acodec="mp3", ab=96, abs=[64, 96, 128, 160], ar=44100,
      ac=2)

# --- Apple TV ---------------------------------------------------------------------------------
video("appletv", "m4v_h264_720p", "M4V", T("H.264 HD (1280x720)", "H.264 高清 (1280x720)"),
      T("For Apple TV in 720p", "适合 Apple TV 720p 播放"), sname="H.264", fmt="mp4", ext="m4v",
      vcodec="h264", s="1280x720", sizes=HD720_SIZES, b=4000, bs=[2500, 3000, 4000, 5000],
      opts=MAIN_31, **AAC_HD)
video("appletv", "m4v_h264_540p", "M4V", T("H.264 (960x540)", "H.264 (960x540)"),
      T("For Apple TV at a smaller size", "适合 Apple TV，文件较小"), sname="H.264", fmt="mp4",
      ext="m4v", vcodec="h264", s="960x540", sizes=HD720_SIZES, b=2500,
      bs=[1500, 2000, 2500, 3000], opts=MAIN_31, **AAC_HD)
video("appletv", "m4v_mpeg4_432", "M4V", T("MPEG-4 (720x432)", "MPEG-4 (720x432)"),
      T("For the first Apple TV", "适合第一代 Apple TV"), sname="MPEG-4", fmt="mp4", ext="m4v",
      vcodec="mpeg4", s="720x432", sizes=["640x360", "640x480", "720x432"], b=2500,
      bs=[1500, 2000, 2500], **AAC)
video("appletv", "mov_h264_720p", "MOV", T("QuickTime H.264 (1280x720)", "QuickTime H.264 (1280x720)"),
      T("QuickTime movie for Apple TV", "适合 Apple TV 的 QuickTime 影片"), sname="H.264",
      fmt="mov", ext="mov", vcodec="h264", s="1280x720", sizes=HD720_SIZES, b=4000,
      bs=[2500, 3000, 4000, 5000], opts=MAIN_31, **AAC_HD)
video("appletv", "m4v_h264_1080p", "M4V", T("H.264 Full HD (1920x1080)", "H.264 全高清 (1920x1080)"),
      T("For Apple TV in 1080p", "适合 Apple TV 1080p 播放"), sname="H.264", fmt="mp4",
      ext="m4v", vcodec="h264", s="1920x1080", sizes=HD1080_SIZES, b=8000,
      bs=[5000, 6000, 8000, 10000], opts=HIGH_40, acodec="aac", ab=192, abs=[128, 160, 192, 256],
      ar=48000, ac=2)

# --- Portable Multimedia Device ---------------------------------------------------------------
video("pmp", "avi_xvid_qvga", "AVI", T("AVI Xvid (320x240)", "AVI Xvid (320x240)"),
      T("For MP4 players that play AVI", "适合支持 AVI 的 MP4 播放器"), sname="Xvid", fmt="avi",
      ext="avi", vcodec="mpeg4", s="320x240", sizes=PMP_SIZES, b=512,
      bs=[256, 384, 512, 768, 1024], **MP3)
video("pmp", "avi_divx_qvga", "AVI", T("AVI DivX (320x240)", "AVI DivX (320x240)"),
      T("For players certified for DivX", "适合支持 DivX 的播放器"), sname="DivX", fmt="avi",
      ext="avi", vcodec="mpeg4", s="320x240", sizes=PMP_SIZES, b=512,
      bs=[256, 384, 512, 768, 1024], **MP3)
video("pmp", "mp4_mpeg4_qvga", "MP4", T("MP4 MPEG-4 (320x240)", "MP4 MPEG-4 (320x240)"),
      T("For players that play MP4", "适合支持 MP4 的播放器"), sname="MPEG-4", fmt="mp4",
      ext="mp4", vcodec="mpeg4", s="320x240", sizes=PMP_SIZES, b=512,
      bs=[256, 384, 512, 768, 1024], **AAC)
video("pmp", "mp4_h264_wqvga", "MP4", T("MP4 H.264 (480x272)", "MP4 H.264 (480x272)"),
      T("For wide-screen players", "适合宽屏播放器"), sname="H.264", fmt="mp4", ext="mp4",
      vcodec="h264", s="480x272", sizes=PMP_SIZES, b=512, bs=[256, 384, 512, 768, 1024],
      opts=BASELINE_30, **AAC)
video("pmp", "wmv_qvga", "WMV", T("WMV (320x240)", "WMV (320x240)"),
      T("For players that play Windows Media", "适合支持 WMV 的播放器"), sname="WMV", fmt="asf",
      ext="wmv", vcodec="wmv3x", s="320x240", sizes=PMP_SIZES, b=512,
      bs=[256, 384, 512, 768, 1024], **WMA)
video("pmp", "flv_qvga", "FLV", T("FLV (320x240)", "FLV (320x240)"),
      T("For players that play Flash video", "适合支持 FLV 的播放器"), sname="FLV", fmt="flv",
      ext="flv", vcodec="flv", s="320x240", sizes=PMP_SIZES, b=384,
      bs=[256, 384, 512, 768], **MP3_FLASH_LOW)
video("pmp", "mp4_h264_wsvga", "MP4", T("MP4 H.264 (1024x600)", "MP4 H.264 (1024x600)"),
      T("For older tablets and large-screen players", "适合早期平板电脑和大屏幕播放器"),
      sname="H.264", fmt="mp4", ext="mp4", vcodec="h264", s="1024x600",
      sizes=["800x480", "1024x600", "1024x768"], b=1500, bs=[768, 1000, 1500, 2000, 2500],
      opts=MAIN_31, **AAC)

# --- Common Video -----------------------------------------------------------------------------
COMMON_BS = [600, 800, 1200, 1600, 2000, 3000]
video("video", "avi_xvid", "AVI", T("AVI Xvid", "AVI Xvid"),
      T("MPEG-4 AVI that most players play", "大多数播放器都能播放的 MPEG-4 AVI"), sname="Xvid",
      fmt="avi", ext="avi", vcodec="mpeg4", s="Auto", sizes=AUTO_SIZES, b=1200, bs=COMMON_BS,
      **MP3)
video("video", "avi_divx", "AVI", T("AVI DivX", "AVI DivX"),
      T("MPEG-4 AVI marked as DivX", "标记为 DivX 的 MPEG-4 AVI"), sname="DivX", fmt="avi",
      ext="avi", vcodec="mpeg4", s="Auto", sizes=AUTO_SIZES, b=1200, bs=COMMON_BS, **MP3)
video("video", "mp4_h264", "MP4", T("MP4 H.264", "MP4 H.264"),
      T("Small files of good quality", "文件小，画质好"), sname="H.264", fmt="mp4", ext="mp4",
      vcodec="h264", s="Auto", sizes=AUTO_SIZES, b=1000, bs=[500, 800, 1000, 1500, 2000, 3000],
      **AAC)
video("video", "mp4_mpeg4", "MP4", T("MP4 MPEG-4", "MP4 MPEG-4"),
      T("MPEG-4 video in an MP4 file", "MP4 文件中的 MPEG-4 视频"), sname="MPEG-4", fmt="mp4",
      ext="mp4", vcodec="mpeg4", s="Auto", sizes=AUTO_SIZES, b=1200, bs=COMMON_BS, **AAC)
video("video", "mkv_h264", "MKV", T("MKV H.264", "MKV H.264"),
      T("Matroska video", "Matroska 视频"), sname="H.264", fmt="matroska", ext="mkv",
      vcodec="h264", s="Auto", sizes=AUTO_SIZES, b=1000, bs=[500, 800, 1000, 1500, 2000, 3000],
      acodec="aac", ab=160, abs=[96, 128, 160, 192, 256], ar=44100, ac=2)
video("video", "wmv", "WMV", T("WMV", "WMV"),
      T("Windows Media video", "Windows Media 视频"), sname="WMV", fmt="xwmv", ext="wmv",
      vcodec="wmv3x", s="Auto", sizes=AUTO_SIZES, b=1200, bs=COMMON_BS, **WMA)
video("video", "flv", "FLV", T("FLV", "FLV"),
      T("Flash video for web pages", "用于网页的 Flash 视频"), sname="FLV", fmt="flv", ext="flv",
      vcodec="flv", s="Auto", sizes=["Auto", "320x240", "480x360", "640x360", "640x480"], b=800,
      bs=[400, 600, 800, 1000, 1500], **MP3)
video("video", "flv_h264", "FLV", T("FLV H.264", "FLV H.264"),
      T("H.264 Flash video for web pages", "用于网页的 H.264 Flash 视频"), sname="H.264",
      fmt="flv", ext="flv", vcodec="h264", s="Auto",
      sizes=["Auto", "480x360", "640x360", "854x480", "1280x720"], b=1000,
      bs=[500, 800, 1000, 1500, 2000], **AAC)
video("video", "swf", "SWF", T("SWF", "SWF"),
      T("Flash movie", "Flash 动画影片"), sname="FLV", fmt="swf", ext="swf", vcodec="flv",
      s="320x240", sizes=["176x144", "320x240", "480x360", "640x480"], b=400,
      bs=[200, 300, 400, 600, 800], **MP3_FLASH_LOW)
video("video", "ogg_theora", "OGG", T("OGG Theora", "OGG Theora"),
      T("Free video format", "开放的视频格式"), sname="Theora", fmt="ogg", ext="ogg",
      vcodec="libtheora", s="Auto", sizes=AUTO_SIZES, b=1200, bs=COMMON_BS, **FLAC_IN_VIDEO)
video("video", "webm_vp8", "WEBM", T("WebM VP8", "WebM VP8"),
      T("Video for HTML5 web pages", "用于 HTML5 网页的视频"), sname="VP8", fmt="webm",
      ext="webm", vcodec="libvpx", s="Auto", sizes=AUTO_SIZES, b=1000,
      bs=[500, 800, 1000, 1500, 2000], **VORBIS)
video("video", "mp4_hevc", "MP4", T("MP4 HEVC", "MP4 HEVC"),
      T("H.265 video, half the size of H.264", "H.265 视频，文件约为 H.264 的一半"),
      sname="HEVC", fmt="mp4", ext="mp4", vcodec="libx265", s="Auto", sizes=AUTO_SIZES, b=800,
      bs=[400, 600, 800, 1200, 1600, 2500], opts=HEVC + ["vtag=hvc1"], **AAC)
video("video", "mkv_hevc", "MKV", T("MKV HEVC", "MKV HEVC"),
      T("H.265 video in a Matroska file", "Matroska 文件中的 H.265 视频"), sname="HEVC",
      fmt="matroska", ext="mkv", vcodec="libx265", s="Auto", sizes=AUTO_SIZES, b=800,
      bs=[400, 600, 800, 1200, 1600, 2500], opts=HEVC, **AAC)
video("video", "webm_vp9", "WEBM", T("WebM VP9", "WebM VP9"),
      T("Web video that today's browsers play", "当今浏览器都能播放的网络视频"), sname="VP9",
      fmt="webm", ext="webm", vcodec="libvpx-vp9", s="Auto", sizes=AUTO_SIZES, b=800,
      bs=[400, 600, 800, 1200, 1600, 2500], opts=VP9, **OPUS)
video("video", "webm_av1", "WEBM", T("WebM AV1", "WebM AV1"),
      T("The newest free video format, smallest files", "最新的开放视频格式，文件最小"),
      sname="AV1", fmt="webm", ext="webm", vcodec="libsvtav1", s="Auto", sizes=AUTO_SIZES, b=600,
      bs=[300, 450, 600, 900, 1200, 2000], opts=AV1, **OPUS)
video("video", "mkv_av1", "MKV", T("MKV AV1", "MKV AV1"),
      T("AV1 video in a Matroska file", "Matroska 文件中的 AV1 视频"), sname="AV1",
      fmt="matroska", ext="mkv", vcodec="libsvtav1", s="Auto", sizes=AUTO_SIZES, b=600,
      bs=[300, 450, 600, 900, 1200, 2000], opts=AV1, **OPUS)
video("video", "mpeg1", "MPG", T("MPEG-1", "MPEG-1"),
      T("Plays almost everywhere", "几乎所有播放器都能播放"), sname="MPEG-1", fmt="mpeg",
      ext="mpg", vcodec="mpeg1video", s="352x288",
      sizes=["352x240", "352x288", "640x480", "720x576"], b=1150,
      bs=[800, 1150, 1500, 2000, 3000], **MP2)
video("video", "mpeg2", "MPG", T("MPEG-2", "MPEG-2"),
      T("MPEG-2 program stream", "MPEG-2 节目流"), sname="MPEG-2", fmt="vob", ext="mpg",
      vcodec="mpeg2video", s="Auto", sizes=AUTO_SIZES, b=4000, bs=[2000, 3000, 4000, 6000, 8000],
      aspect="Auto", **MP2)
video("video", "vcd_pal", "VCD", T("VCD PAL", "VCD PAL 制式"),
      T("Video CD for PAL players", "PAL 制式 VCD 光盘"), sname="MPEG-1", fmt="vcd", ext="vcd",
      vcodec="mpeg1video", s="352x288", sizes=["352x288"], b=1150, bs=[], r="25", aspect="4:3",
      **VCD_AUDIO)
video("video", "vcd_ntsc", "VCD", T("VCD NTSC", "VCD NTSC 制式"),
      T("Video CD for NTSC players", "NTSC 制式 VCD 光盘"), sname="MPEG-1", fmt="vcd",
      ext="vcd", vcodec="mpeg1video", s="352x240", sizes=["352x240"], b=1150, bs=[], r="29.97",
      aspect="4:3", **VCD_AUDIO)
video("video", "svcd_pal", "SVCD", T("SVCD PAL", "SVCD PAL 制式"),
      T("Super Video CD for PAL players", "PAL 制式 SVCD 光盘"), sname="MPEG-2", fmt="svcd",
      ext="svcd", vcodec="mpeg2video", s="480x576", sizes=["480x576"], b=2040,
      bs=[1500, 2040, 2500], r="25", aspect="4:3", **SVCD_AUDIO)
video("video", "svcd_ntsc", "SVCD", T("SVCD NTSC", "SVCD NTSC 制式"),
      T("Super Video CD for NTSC players", "NTSC 制式 SVCD 光盘"), sname="MPEG-2", fmt="svcd",
      ext="svcd", vcodec="mpeg2video", s="480x480", sizes=["480x480"], b=2040,
      bs=[1500, 2040, 2500], r="29.97", aspect="4:3", **SVCD_AUDIO)
video("video", "dvd_pal", "DVD", T("DVD PAL", "DVD PAL 制式"),
      T("DVD video for PAL players", "PAL 制式 DVD 视频"), sname="MPEG-2", fmt="dvd", ext="dvd",
      vcodec="mpeg2video", s="720x576", sizes=["352x576", "704x576", "720x576"], b=6000,
      bs=[4000, 5000, 6000, 8000], r="25", aspect="4:3", **AC3_DVD)
video("video", "dvd_ntsc", "DVD", T("DVD NTSC", "DVD NTSC 制式"),
      T("DVD video for NTSC players", "NTSC 制式 DVD 视频"), sname="MPEG-2", fmt="dvd",
      ext="dvd", vcodec="mpeg2video", s="720x480", sizes=["352x480", "704x480", "720x480"],
      b=6000, bs=[4000, 5000, 6000, 8000], r="29.97", aspect="4:3", **AC3_DVD)
video("video", "dvd_pal_wide", "DVD", T("DVD PAL 16:9", "DVD PAL 制式 16:9"),
      T("Widescreen DVD video for PAL players", "PAL 制式宽屏 DVD 视频"), sname="MPEG-2",
      fmt="dvd", ext="dvd", vcodec="mpeg2video", s="720x576", sizes=["720x576"], b=6000,
      bs=[4000, 5000, 6000, 8000], r="25", aspect="16:9", **AC3_DVD)
video("video", "dvd_ntsc_wide", "DVD", T("DVD NTSC 16:9", "DVD NTSC 制式 16:9"),
      T("Widescreen DVD video for NTSC players", "NTSC 制式宽屏 DVD 视频"), sname="MPEG-2",
      fmt="dvd", ext="dvd", vcodec="mpeg2video", s="720x480", sizes=["720x480"], b=6000,
      bs=[4000, 5000, 6000, 8000], r="29.97", aspect="16:9", **AC3_DVD)
video("video", "dv_pal", "DV", T("DV PAL", "DV PAL 制式"),
      T("Digital video for editing and camcorders", "用于编辑和摄像机的 DV 视频"), sname="DV",
      fmt="dv", ext="dv", vcodec="dvvideo", s="720x576", sizes=["720x576"], b=None, bs=[],
      r="25", aspect="4:3", acodec="pcm_s16le", ab=None, abs=[], ar=48000, ac=2)
video("video", "mov_mpeg4", "MOV", T("QuickTime MOV", "QuickTime MOV"),
      T("QuickTime movie", "QuickTime 影片"), sname="MPEG-4", fmt="mov", ext="mov",
      vcodec="mpeg4", s="Auto", sizes=AUTO_SIZES, b=1200, bs=COMMON_BS, **AAC)
video("video", "rm", "RM", T("RealMedia", "RealMedia"),
      T("RealVideo for online playback", "用于网络播放的 RealVideo"), sname="RealVideo",
      fmt="rm", ext="rm", vcodec="realvideo", s="320x240",
      sizes=["176x144", "320x240", "352x288", "640x480"], b=450, bs=[256, 350, 450, 600, 800],
      acodec="rmaudio", ab=96, abs=[64, 96, 128, 192], ar=44100, ac=2)
video("video", "ts_mpeg2", "TS", T("MPEG-2 TS", "MPEG-2 TS"),
      T("MPEG-2 transport stream", "MPEG-2 传输流"), sname="MPEG-2", fmt="ts", ext="ts",
      vcodec="mpeg2video", s="Auto", sizes=AUTO_SIZES, b=4000, bs=[2000, 3000, 4000, 6000, 8000],
      **MP2)

# --- HD Video ---------------------------------------------------------------------------------
HD720_BS = [2500, 3000, 4000, 5000, 6000]
HD1080_BS = [5000, 6000, 8000, 10000, 12000]
video("hd", "mp4_h264_720p", "MP4", T("MP4 H.264 720p", "MP4 H.264 720p"),
      T("HD video in 1280x720", "1280x720 高清视频"), sname="H.264", fmt="mp4", ext="mp4",
      vcodec="h264", s="1280x720", sizes=HD720_SIZES, b=4000, bs=HD720_BS, opts=h264("high"),
      **AAC_HD)
video("hd", "mp4_h264_1080p", "MP4", T("MP4 H.264 1080p", "MP4 H.264 1080p"),
      T("Full HD video in 1920x1080", "1920x1080 全高清视频"), sname="H.264", fmt="mp4",
      ext="mp4", vcodec="h264", s="1920x1080", sizes=HD1080_SIZES, b=8000, bs=HD1080_BS,
      opts=h264("high"), **AAC_HD)
video("hd", "web_h264_1080p", "MP4", T("Web Upload H.264 1080p", "网络上传 H.264 1080p"),
      T("For video sites: starts playing while it loads", "适合上传到视频网站，边下载边播放"),
      sname="H.264", fmt="mp4", ext="mp4", vcodec="h264", s="1920x1080", sizes=HD1080_SIZES,
      b=8000, bs=HD1080_BS, opts=HIGH_41 + FAST_START, acodec="aac", ab=192,
      abs=[128, 160, 192, 256], ar=48000, ac=2)
video("hd", "mkv_h264_720p", "MKV", T("MKV H.264 720p", "MKV H.264 720p"),
      T("HD Matroska video with AC-3 sound", "带 AC-3 音频的高清 Matroska 视频"), sname="H.264",
      fmt="matroska", ext="mkv", vcodec="h264", s="1280x720", sizes=HD720_SIZES, b=4000,
      bs=HD720_BS, **AC3_AUTO)
video("hd", "mkv_h264_1080p", "MKV", T("MKV H.264 1080p", "MKV H.264 1080p"),
      T("Full HD Matroska video with AC-3 sound", "带 AC-3 音频的全高清 Matroska 视频"),
      sname="H.264", fmt="matroska", ext="mkv", vcodec="h264", s="1920x1080",
      sizes=HD1080_SIZES, b=8000, bs=HD1080_BS, **AC3_AUTO)
video("hd", "ts_h264_1080", "TS", T("TS H.264 1080p", "TS H.264 1080p"),
      T("HD transport stream for TV sets and media players", "用于电视机和播放机的高清传输流"),
      sname="H.264", fmt="ts", ext="ts", vcodec="h264", s="1920x1080", sizes=HD1080_SIZES,
      b=8000, bs=HD1080_BS, **AC3)
video("hd", "ts_mpeg2_1080", "TS", T("TS MPEG-2 1080i", "TS MPEG-2 1080i"),
      T("MPEG-2 HD transport stream", "MPEG-2 高清传输流"), sname="MPEG-2", fmt="ts", ext="ts",
      vcodec="mpeg2video", s="1920x1080", sizes=["1920x1080"], b=15000,
      bs=[10000, 12000, 15000, 20000], opts=INTERLACED_TFF, **MP2_HD)
video("hd", "avi_xvid_720p", "AVI", T("AVI Xvid 720p", "AVI Xvid 720p"),
      T("HD MPEG-4 AVI", "高清 MPEG-4 AVI"), sname="Xvid", fmt="avi", ext="avi",
      vcodec="mpeg4", s="1280x720", sizes=HD720_SIZES, b=5000, bs=[3000, 4000, 5000, 6000],
      **MP3_48)
video("hd", "wmv_720p", "WMV", T("WMV 720p", "WMV 720p"),
      T("HD Windows Media video for PCs and Xbox 360", "适合电脑和 Xbox 360 的高清 WMV 视频"),
      sname="WMV", fmt="asf",
      ext="wmv", vcodec="wmv3x", s="1280x720", sizes=HD720_SIZES, b=5000,
      bs=[3000, 4000, 5000, 6000, 8000], **WMA_HD)
video("hd", "mov_h264_720p", "MOV", T("QuickTime H.264 720p", "QuickTime H.264 720p"),
      T("HD QuickTime movie", "高清 QuickTime 影片"), sname="H.264", fmt="mov", ext="mov",
      vcodec="h264", s="1280x720", sizes=HD720_SIZES, b=4000, bs=HD720_BS, **AAC_HD)
video("hd", "webm_vp8_720p", "WEBM", T("WebM VP8 720p", "WebM VP8 720p"),
      T("HD video for HTML5 web pages", "用于 HTML5 网页的高清视频"), sname="VP8", fmt="webm",
      ext="webm", vcodec="libvpx", s="1280x720", sizes=HD720_SIZES, b=3000,
      bs=[2000, 2500, 3000, 4000], acodec="vorbis", ab=160, abs=[128, 160, 192, 256],
      ar=48000, ac=2)
video("hd", "flv_h264_720p", "FLV", T("FLV H.264 720p", "FLV H.264 720p"),
      T("HD Flash video for web pages", "用于网页的高清 Flash 视频"), sname="H.264", fmt="flv",
      ext="flv", vcodec="h264", s="1280x720", sizes=HD720_SIZES, b=2500,
      bs=[1500, 2000, 2500, 3000, 4000], acodec="aac", ab=160, abs=[128, 160, 192], ar=44100,
      ac=2)

# --- Wii and DS -------------------------------------------------------------------------------
video("wiids", "wii_flv", "FLV", T("Wii FLV (480x360)", "Wii FLV (480x360)"),
      T("For the Wii web browser", "适合 Wii 网络浏览器"), sname="FLV", fmt="flv", ext="flv",
      vcodec="flv", s="480x360", sizes=["320x240", "480x360", "640x480"], b=800,
      bs=[400, 600, 800, 1000], **MP3)
video("wiids", "wii_avi_mjpeg", "AVI", T("Wii AVI Motion JPEG (320x240)", "Wii AVI Motion JPEG (320x240)"),
      T("For the Wii photo viewer", "适合 Wii 照片频道"), sname="MJPEG", fmt="avi", ext="avi",
      vcodec="mjpeg", s="320x240", sizes=["320x240", "640x480"], b=2000,
      bs=[1000, 1500, 2000, 3000], r="30", acodec="pcm_s16le", ab=None, abs=[], ar=22050, ac=1)
video("wiids", "ds_mpeg1", "MPG", T("DS MPEG-1 (256x192)", "DS MPEG-1 (256x192)"),
      T("For Nintendo DS video players", "适合 NDS 视频播放软件"), sname="MPEG-1", fmt="mpeg",
      ext="mpg", vcodec="mpeg1video", s="256x192", sizes=["256x192"], b=256,
      bs=[128, 192, 256, 384], r="24", acodec="mp2", ab=128, abs=[96, 112, 128, 160, 192],
      ar=32000, ac=2)
video("wiids", "3ds_avi_mjpeg", "AVI", T("3DS AVI Motion JPEG (480x240)", "3DS AVI Motion JPEG (480x240)"),
      T("For the Nintendo 3DS", "适合 3DS 掌机"), sname="MJPEG", fmt="avi", ext="avi",
      vcodec="mjpeg", s="480x240", sizes=["480x240"], b=2000, bs=[1000, 1500, 2000, 3000],
      r="20", acodec="pcm_s16le", ab=None, abs=[], ar=16000, ac=1)

# --- iPhone -----------------------------------------------------------------------------------
video("iphone", "mp4_h264_hvga", "MP4", T("iPhone H.264 (480x320)", "iPhone H.264 (480x320)"),
      T("For iPhone 3G/3GS and iPod touch", "适合 iPhone 3G/3GS 及 iPod touch"), sname="H.264",
      fmt="mp4", ext="mp4", vcodec="h264", s="480x320", sizes=["320x240", "480x320", "640x480"],
      b=768, bs=[384, 512, 768, 1000, 1500], opts=BASELINE_30, **AAC)
video("iphone", "mp4_mpeg4_hvga", "MP4", T("iPhone MPEG-4 (480x320)", "iPhone MPEG-4 (480x320)"),
      T("For every iPhone and iPod touch", "适合所有 iPhone 和 iPod touch"), sname="MPEG-4",
      fmt="mp4", ext="mp4",
      vcodec="mpeg4", s="480x320", sizes=["320x240", "480x320", "640x480"], b=1000,
      bs=[512, 768, 1000, 1500, 2000], **AAC)
video("iphone", "mp4_h264_dvga", "MP4", T("iPhone 4 H.264 (960x640)", "iPhone 4 H.264 (960x640)"),
      T("For the Retina screen of iPhone 4", "适合 iPhone 4 视网膜屏幕"), sname="H.264",
      fmt="mp4", ext="mp4", vcodec="h264", s="960x640", sizes=["480x320", "960x640", "1280x720"],
      b=1500, bs=[1000, 1500, 2000, 2500], opts=MAIN_31, **AAC)
video("iphone", "mp4_h264_720p", "MP4", T("iPhone H.264 HD (1280x720)", "iPhone H.264 高清 (1280x720)"),
      T("For iPhone 4S and later", "适合 iPhone 4S 及更新机型"), sname="H.264", fmt="mp4",
      ext="mp4", vcodec="h264", s="1280x720", sizes=HD720_SIZES, b=2500,
      bs=[1500, 2000, 2500, 3000], opts=HIGH_41, **AAC)

# --- iPod -------------------------------------------------------------------------------------
video("ipod", "mpeg4_qvga", "MP4", T("iPod MPEG-4 (320x240)", "iPod MPEG-4 (320x240)"),
      T("For iPod with video and iPod nano", "适合 iPod video 及 iPod nano"), sname="MPEG-4",
      fmt="mp4", ext="ipod", vcodec="mpeg4", s="320x240", sizes=["320x240"], b=768,
      bs=[384, 512, 768, 1000], **AAC)
video("ipod", "h264_qvga", "MP4", T("iPod H.264 (320x240)", "iPod H.264 (320x240)"),
      T("For iPod with video", "适合 iPod video"), sname="H.264", fmt="mp4", ext="mp4",
      vcodec="h264", s="320x240", sizes=["320x240", "376x240"], b=512, bs=[256, 384, 512, 640],
      opts=BASELINE_13, **AAC)
video("ipod", "h264_vga", "M4V", T("iPod classic H.264 (640x480)", "iPod classic H.264 (640x480)"),
      T("For iPod classic and TV output", "适合 iPod classic 及电视输出"), sname="H.264",
      fmt="mp4", ext="m4v", vcodec="h264", s="640x480", sizes=["320x240", "640x480"], b=1500,
      bs=[768, 1000, 1500, 2000], opts=h264("baseline", 30, 2500000), **AAC)

# --- PS3 --------------------------------------------------------------------------------------
video("ps3", "mp4_h264_720p", "MP4", T("PS3 H.264 720p", "PS3 H.264 720p"),
      T("HD video for PlayStation 3", "适合 PS3 的高清视频"), sname="H.264", fmt="mp4",
      ext="mp4", vcodec="h264", s="1280x720", sizes=HD720_SIZES, b=4000, bs=HD720_BS,
      opts=HIGH_41, **AAC_HD)
video("ps3", "mp4_h264_1080p", "MP4", T("PS3 H.264 1080p", "PS3 H.264 1080p"),
      T("Full HD video for PlayStation 3", "适合 PS3 的全高清视频"), sname="H.264", fmt="mp4",
      ext="mp4", vcodec="h264", s="1920x1080", sizes=HD1080_SIZES, b=8000, bs=HD1080_BS,
      opts=HIGH_41, **AAC_HD)
video("ps3", "avi_divx", "AVI", T("PS3 DivX (720x480)", "PS3 DivX (720x480)"),
      T("DivX AVI for PlayStation 3", "适合 PS3 的 DivX AVI"), sname="DivX", fmt="avi",
      ext="avi", vcodec="mpeg4", s="720x480", sizes=["640x480", "720x480", "720x576"], b=2000,
      bs=[1000, 1500, 2000, 3000, 4000], **MP3_48)
video("ps3", "mpeg2_ps", "MPG", T("PS3 MPEG-2", "PS3 MPEG-2"),
      T("MPEG-2 program stream for PlayStation 3", "适合 PS3 的 MPEG-2 节目流"),
      sname="MPEG-2", fmt="vob", ext="mpg", vcodec="mpeg2video", s="Auto",
      sizes=["Auto", "720x480", "720x576", "1280x720", "1920x1080"], b=6000,
      bs=[4000, 6000, 8000, 12000], aspect="Auto", **AC3_DVD)
video("ps3", "ts_h264_1080", "TS", T("PS3 TS H.264 1080p", "PS3 TS H.264 1080p"),
      T("HD transport stream for PlayStation 3", "适合 PS3 的高清传输流"), sname="H.264",
      fmt="ts", ext="ts", vcodec="h264", s="1920x1080", sizes=HD1080_SIZES, b=8000, bs=HD1080_BS,
      opts=HIGH_41, **AC3)

# --- PSP --------------------------------------------------------------------------------------
PSP_SIZES = ["320x240", "368x208", "480x272"]
video("psp", "h264_wqvga", "MP4", T("PSP H.264 (480x272)", "PSP H.264 (480x272)"),
      T("Full-screen video for PSP", "适合 PSP 的全屏视频"), sname="H.264", fmt="mp4",
      ext="mp4", vcodec="h264", s="480x272", sizes=PSP_SIZES, b=768,
      bs=[384, 512, 768, 1000, 1500], opts=MAIN_30, **AAC_48)
video("psp", "mpeg4_qvga", "MP4", T("PSP MPEG-4 (320x240)", "PSP MPEG-4 (320x240)"),
      T("For every PSP firmware", "适合所有 PSP 固件"), sname="MPEG-4", fmt="pspext", ext="mp4",
      vcodec="mpeg4", s="320x240", sizes=PSP_SIZES, b=768, bs=[384, 512, 768, 1000], **AAC_48)
video("psp", "mpeg4_wqvga", "MP4", T("PSP MPEG-4 (480x272)", "PSP MPEG-4 (480x272)"),
      T("Full-screen MPEG-4 video for PSP", "适合 PSP 的全屏 MPEG-4 视频"), sname="MPEG-4",
      fmt="psp", ext="mp4", vcodec="mpeg4", s="480x272", sizes=PSP_SIZES, b=1000,
      bs=[512, 768, 1000, 1500], **AAC_48)
video("psp", "h264_720x480", "MP4", T("PSP H.264 (720x480)", "PSP H.264 (720x480)"),
      T("For PSP TV output", "适合 PSP 电视输出"), sname="H.264", fmt="mp4", ext="mp4",
      vcodec="h264", s="720x480", sizes=["480x272", "720x480"], b=1500,
      bs=[1000, 1500, 2000, 2500], opts=MAIN_30, **AAC_48)

# --- Xbox HD Video ----------------------------------------------------------------------------
video("xbox", "mp4_h264_720p", "MP4", T("Xbox 360 H.264 720p", "Xbox 360 H.264 720p"),
      T("HD MP4 video for Xbox 360", "适合 Xbox 360 的高清 MP4 视频"), sname="H.264",
      fmt="mp4", ext="mp4", vcodec="h264", s="1280x720", sizes=HD720_SIZES, b=4000,
      bs=HD720_BS, opts=XBOX_H264, **AAC_HD)
video("xbox", "mp4_h264_1080p", "MP4", T("Xbox 360 H.264 1080p", "Xbox 360 H.264 1080p"),
      T("Full HD MP4 video for Xbox 360", "适合 Xbox 360 的全高清 MP4 视频"), sname="H.264",
      fmt="mp4", ext="mp4", vcodec="h264", s="1920x1080", sizes=HD1080_SIZES, b=8000,
      bs=[5000, 6000, 8000], opts=XBOX_H264, **AAC_HD)
video("xbox", "avi_divx_720p", "AVI", T("Xbox 360 DivX 720p", "Xbox 360 DivX 720p"),
      T("HD DivX AVI for Xbox 360", "适合 Xbox 360 的高清 DivX AVI"), sname="DivX", fmt="avi",
      ext="avi", vcodec="mpeg4", s="1280x720", sizes=HD720_SIZES, b=4000,
      bs=[2500, 3000, 4000, 5000], **MP3_48)

# --- Zune -------------------------------------------------------------------------------------
ZUNE_SIZES = ["320x240", "480x272", "640x480"]
video("zune", "wmv_qvga", "WMV", T("Zune WMV (320x240)", "Zune WMV (320x240)"),
      T("Windows Media video for Zune", "适合 Zune 的 WMV 视频"), sname="WMV", fmt="asf",
      ext="wmv", vcodec="wmv3x", s="320x240", sizes=ZUNE_SIZES, b=768, bs=[384, 512, 768, 1000],
      **WMA)
video("zune", "mp4_h264_qvga", "MP4", T("Zune H.264 (320x240)", "Zune H.264 (320x240)"),
      T("H.264 video for Zune", "适合 Zune 的 H.264 视频"), sname="H.264", fmt="mp4", ext="mp4",
      vcodec="h264", s="320x240", sizes=ZUNE_SIZES, b=768, bs=[384, 512, 768, 1000, 1500],
      opts=h264("baseline", 30, 2500000), **AAC)
video("zune", "mp4_mpeg4_qvga", "MP4", T("Zune MPEG-4 (320x240)", "Zune MPEG-4 (320x240)"),
      T("MPEG-4 video for Zune", "适合 Zune 的 MPEG-4 视频"), sname="MPEG-4", fmt="mp4",
      ext="mp4", vcodec="mpeg4", s="320x240", sizes=ZUNE_SIZES, b=768, bs=[384, 512, 768, 1000],
      **AAC)
video("zune", "hd_mp4_h264", "MP4", T("Zune HD H.264 (480x272)", "Zune HD H.264 (480x272)"),
      T("H.264 video for Zune HD", "适合 Zune HD 的 H.264 视频"), sname="H.264", fmt="mp4",
      ext="mp4", vcodec="h264", s="480x272", sizes=ZUNE_SIZES, b=1000,
      bs=[512, 768, 1000, 1500], opts=BASELINE_30, **AAC)
video("zune", "hd_wmv", "WMV", T("Zune HD WMV (480x272)", "Zune HD WMV (480x272)"),
      T("Windows Media video for Zune HD", "适合 Zune HD 的 WMV 视频"), sname="WMV", fmt="asf",
      ext="wmv", vcodec="wmv3x", s="480x272", sizes=ZUNE_SIZES, b=1000,
      bs=[512, 768, 1000, 1500], **WMA)
video("zune", "hd_wmv_720p", "WMV", T("Zune HD WMV 720p", "Zune HD WMV 720p"),
      T("HD video for the Zune HD dock", "适合 Zune HD 底座输出的高清视频"), sname="WMV",
      fmt="asf", ext="wmv", vcodec="wmv3x", s="1280x720", sizes=HD720_SIZES, b=4000,
      bs=[3000, 4000, 5000, 6000], **WMA_HD)

# --- Common Audio -----------------------------------------------------------------------------
audio("audio", "mp3", "MP3", T("MP3", "MP3"), T("Music for every player", "所有播放器都能播放的音乐"),
      sname="MP3", fmt="mp3", ext="mp3", acodec="mp3", ab=128,
      abs=[64, 96, 128, 160, 192, 256, 320], ar=44100, ac=2)
audio("audio", "mp3_hq", "MP3", T("MP3 High Quality", "MP3 高音质"),
      T("Best MP3 quality", "最高音质的 MP3"), sname="MP3", fmt="mp3", ext="mp3", acodec="mp3",
      ab=320, abs=[192, 224, 256, 320], ar=48000, ac=2)
audio("audio", "mp3_voice", "MP3", T("MP3 Voice", "MP3 语音"),
      T("Speech and audio books in small files", "适合语音和有声读物，文件小"), sname="MP3",
      fmt="mp3", ext="mp3", acodec="mp3", ab=48, abs=[24, 32, 48, 64], ar=22050, ac=1)
audio("audio", "aac", "AAC", T("AAC", "AAC"), T("Good sound in small files", "文件小，音质好"),
      sname="AAC", fmt="adts", ext="aac", acodec="aac", ab=128,
      abs=[64, 96, 128, 160, 192, 256], ar=44100, ac=2)
audio("audio", "m4a", "M4A", T("M4A AAC", "M4A AAC"),
      T("Music for phones, tablets and iTunes", "适合手机、平板电脑和 iTunes 的音乐"), sname="AAC",
      fmt="ipod", ext="m4a", acodec="aac", ab=192, abs=[96, 128, 160, 192, 256], ar=44100, ac=2)
audio("audio", "wma", "WMA", T("WMA", "WMA"), T("Windows Media audio", "Windows Media 音频"),
      sname="WMA", fmt="asf", ext="wma", acodec="wmav2", ab=128, abs=[64, 96, 128, 160, 192],
      ar=44100, ac=2)
audio("audio", "ogg_vorbis", "OGA", T("OGG Vorbis", "OGG Vorbis"),
      T("Free audio format", "开放的音频格式"), sname="Vorbis", fmt="oga", ext="oga",
      acodec="vorbis", ab=128, abs=[64, 96, 128, 160, 192, 256, 320], ar=44100, ac=2)
audio("audio", "opus", "OPUS", T("Opus", "Opus"),
      T("Modern audio for music and speech", "适合音乐和语音的新一代音频"), sname="Opus",
      fmt="opus", ext="opus", acodec="libopus", ab=96, abs=[32, 48, 64, 96, 128, 160],
      ar=48000, ac=2)
audio("audio", "ac3", "AC3", T("AC-3", "AC-3"), T("Dolby Digital sound", "杜比数字音频"),
      sname="AC-3", fmt="ac3", ext="ac3", acodec="ac3", ab=192, abs=[96, 128, 192, 256, 384, 448],
      ar=48000, ac=2)
audio("audio", "mp2", "MP2", T("MP2", "MP2"), T("MPEG audio layer II", "MPEG 第二层音频"),
      sname="MP2", fmt="mp2", ext="mp2", acodec="mp2", ab=192,
      abs=[96, 128, 160, 192, 224, 256, 320], ar=44100, ac=2)

# --- Lossless Audio ---------------------------------------------------------------------------
audio("lossless", "flac", "FLAC", T("FLAC", "FLAC"),
      T("Lossless compressed audio", "无损压缩音频"), sname="FLAC", fmt="flac", ext="flac",
      acodec="flac", ab=None, abs=[], ar="Auto", ac="Auto")
audio("lossless", "wav", "WAV", T("WAV", "WAV"),
      T("Uncompressed 16-bit PCM", "未压缩的 16 位 PCM"), sname="PCM", fmt="wav", ext="wav",
      acodec="pcm_s16le", ab=None, abs=[], ar="Auto", ac="Auto")
audio("lossless", "wav_24bit", "WAV", T("WAV 24-bit", "WAV 24 位"),
      T("Uncompressed 24-bit PCM", "未压缩的 24 位 PCM"), sname="PCM", fmt="wav",
      ext="wav", acodec="pcm_s24le", ab=None, abs=[], ar="Auto", ac="Auto")
audio("lossless", "alac", "ALAC", T("Apple Lossless", "Apple 无损"),
      T("ALAC in an M4A file for iTunes and Apple devices", "M4A 文件中的 ALAC，适合 iTunes 和苹果设备"),
      sname="ALAC", fmt="ipod", ext="m4a", acodec="alac", ab=None, abs=[], ar="Auto", ac="Auto")
audio("lossless", "aiff", "AIFF", T("AIFF", "AIFF"),
      T("Uncompressed PCM for Mac", "Mac 常用的未压缩 PCM"), sname="PCM", fmt="aiff",
      ext="aiff", acodec="pcm_s16be", ab=None, abs=[], ar="Auto", ac="Auto")
audio("lossless", "oga_flac", "OGA", T("OGG FLAC", "OGG FLAC"),
      T("Lossless audio in an Ogg file", "Ogg 文件中的无损音频"), sname="FLAC", fmt="oga",
      ext="oga", acodec="flac", ab=None, abs=[], ar="Auto", ac="Auto")

# --- Picture and Animation --------------------------------------------------------------------
PICTURE_SIZES = ["Auto", "160x120", "320x240", "640x480", "800x600", "1024x768"]
picture("picture", "png", "PNG", T("PNG Picture", "PNG 图片"),
        T("Lossless picture", "无损图片"), fmt="image2", ext="png", vcodec="png", s="Auto",
        sizes=PICTURE_SIZES)
picture("picture", "jpg", "JPG", T("JPEG Picture", "JPEG 图片"),
        T("Photo in a small file", "文件小的照片"), fmt="image2", ext="jpg", vcodec="mjpeg",
        s="Auto", sizes=PICTURE_SIZES)
picture("picture", "bmp", "BMP", T("BMP Picture", "BMP 图片"),
        T("Uncompressed Windows bitmap", "未压缩的 Windows 位图"), fmt="image2", ext="bmp",
        vcodec="bmp", s="Auto", sizes=PICTURE_SIZES)
picture("picture", "gif", "GIF", T("GIF Picture", "GIF 图片"),
        T("Picture with up to 256 colours", "最多 256 色的图片"), fmt="gif", ext="gif",
        vcodec="gif", s="Auto", sizes=PICTURE_SIZES)
picture("picture", "jpg_thumb", "JPG", T("JPEG Thumbnail (160x120)", "JPEG 缩略图 (160x120)"),
        T("Small preview picture", "小尺寸预览图"), fmt="image2", ext="jpg", vcodec="mjpeg",
        s="160x120", sizes=["120x90", "160x120", "320x240"])
picture("picture", "gif_anim", "GIF", T("Animated GIF (320x240)", "GIF 动画 (320x240)"),
        T("Turns a short video into an animation", "把短视频转换为动画"), fmt="gif", ext="gif",
        vcodec="gif", s="320x240", sizes=["160x120", "240x180", "320x240", "480x360"], r="10",
        animation=True)
picture("picture", "gif_anim_small", "GIF", T("Animated GIF (160x120)", "GIF 动画 (160x120)"),
        T("Small animation for web pages and forums", "适合网页和论坛的小动画"), fmt="gif",
        ext="gif", vcodec="gif", s="160x120", sizes=["120x90", "160x120", "240x180"], r="8",
        animation=True)

# ---------------------------------------------------------------------------------------------
# How task preparation turns profile words into encoder names. The table here is what the
# checks below rely on; "libfaac" (the ".ipod" rule) is served by the engine's AAC encoder.

VCODEC_MAP = {"h264": "libx264", "wmv3x": "wmv2", "realvideo": "rv20"}
ACODEC_MAP = {"rmaudio": "", "mpeg4aac": "libfaac", "mp3": "libmp3lame", "vorbis": "libvorbis",
              "libamr_nb": "libopencore_amrnb", "wma7x": "wmav1"}
FORMAT_MAP = {"xwmv": "", "pspext": "psp", "ts": "mpegts", "rmvb": "rm"}
FORMAT_DEFAULT_AUDIO = {"rm": "ac3"}
ENCODER_SUCCESSOR = {"libfaac": "aac"}


def effective(p: Profile):
    """(container, video encoder, audio encoder, sample rate, size) as the engine will get them."""
    ext = "." + p.ext
    fmt = FORMAT_MAP.get(p.fmt, p.fmt)
    if p.fmt == "xwmv":
        fmt = {"wmv": "asf"}[p.ext]
    vcodec = VCODEC_MAP.get(p.vcodec, p.vcodec)
    acodec = ACODEC_MAP.get(p.acodec, p.acodec) or FORMAT_DEFAULT_AUDIO.get(fmt, "")
    ar, size = p.ar, p.s
    if ext in (".flv", ".swf"):
        if ar not in FLASH_RATES:
            ar = 22050
    elif ext == ".ogg":
        vcodec, acodec = "libtheora", "flac"
    elif ext == ".ipod":
        vcodec, acodec, size = "mpeg4", "libfaac", "320x240"
    elif ext == ".mkv" and vcodec not in ("libx265", "libvpx-vp9", "libsvtav1"):
        vcodec = "libx264"
    elif ext == ".wma":
        vcodec, acodec = "", "wmav2"
    acodec = ENCODER_SUCCESSOR.get(acodec, acodec)
    return fmt, vcodec, acodec, ar, size


# ---------------------------------------------------------------------------------------------
# What the encoders and containers accept.

MP3_HIGH = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}
MP3_LOW = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}
MP2_HIGH = {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384}
AC3_RATES = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576,
             640}

AUDIO_RULES = {
    # encoder: (sample rates, max channels, bit rate check or None when no "ab" applies)
    "aac": (set(RATE_LISTS["aac"]), 2, lambda ar, ac, k: 16 <= k <= 160 * ac),
    "libmp3lame": (set(RATE_LISTS["mp3"]), 2,
                   lambda ar, ac, k: k in (MP3_HIGH if ar >= 32000 else MP3_LOW)),
    "mp2": (set(RATE_LISTS["mp2"]), 2,
            lambda ar, ac, k: k in (MP2_HIGH if ar >= 32000 else MP3_LOW)),
    "ac3": ({32000, 44100, 48000}, 2, lambda ar, ac, k: k in AC3_RATES),
    "wmav2": (set(RATE_LISTS["wmav2"]), 2, lambda ar, ac, k: 24 <= k <= 320),
    "libvorbis": (set(RATE_LISTS["vorbis"]), 2,
                  lambda ar, ac, k: ar >= 32000 and 64 <= k <= 320 and ac == 2),
    "libopus": (set(RATE_LISTS["libopus"]), 2, lambda ar, ac, k: 6 * ac <= k <= 256 * ac),
    "flac": (set(RATE_LISTS["lossless"]), 8, None),
    "alac": (set(RATE_LISTS["lossless"]), 8, None),
    "pcm_s16le": (set(RATE_LISTS["lossless"]), 8, None),
    "pcm_s24le": (set(RATE_LISTS["lossless"]), 8, None),
    "pcm_s16be": (set(RATE_LISTS["lossless"]), 8, None),
}

CONTAINERS = {
    # container: (video encoders, audio encoders)
    "3gp": ({"h263", "mpeg4", "libx264"}, {"aac"}),
    "3g2": ({"h263", "mpeg4", "libx264"}, {"aac"}),
    "mp4": ({"mpeg4", "libx264", "libx265"}, {"aac", "libmp3lame", "ac3"}),
    "ipod": (set(), {"aac", "alac"}),
    "psp": ({"mpeg4", "libx264"}, {"aac"}),
    "mov": ({"mpeg4", "libx264"}, {"aac", "ac3"}),
    "avi": ({"mpeg4", "mjpeg", "libx264"}, {"libmp3lame", "ac3", "pcm_s16le", "mp2"}),
    "asf": ({"wmv2", ""}, {"wmav2"}),
    "flv": ({"flv", "libx264"}, {"libmp3lame", "aac"}),
    "swf": ({"flv"}, {"libmp3lame"}),
    "matroska": ({"libx264", "libx265", "libsvtav1"},
                 {"aac", "ac3", "libvorbis", "libmp3lame", "libopus"}),
    "webm": ({"libvpx", "libvpx-vp9", "libsvtav1"}, {"libvorbis", "libopus"}),
    "ogg": ({"libtheora"}, {"flac"}),
    "mpeg": ({"mpeg1video"}, {"mp2"}),
    "vob": ({"mpeg2video"}, {"mp2", "ac3"}),
    "vcd": ({"mpeg1video"}, {"mp2"}),
    "svcd": ({"mpeg2video"}, {"mp2"}),
    "dvd": ({"mpeg2video"}, {"ac3", "mp2"}),
    "dv": ({"dvvideo"}, {"pcm_s16le"}),
    "rm": ({"rv20"}, {"ac3"}),
    "mpegts": ({"mpeg2video", "libx264"}, {"mp2", "ac3", "aac"}),
    "mp3": (set(), {"libmp3lame"}),
    "adts": (set(), {"aac"}),
    "oga": (set(), {"libvorbis", "flac"}),
    "opus": (set(), {"libopus"}),
    "ac3": (set(), {"ac3"}),
    "mp2": (set(), {"mp2"}),
    "flac": (set(), {"flac"}),
    "wav": (set(), {"pcm_s16le", "pcm_s24le"}),
    "caf": (set(), {"alac"}),
    "aiff": (set(), {"pcm_s16be"}),
    "image2": ({"png", "mjpeg", "bmp"}, set()),
    "gif": ({"gif"}, set()),
}

H263_LEGAL = {"128x96", "176x144", "352x288", "704x576", "1408x1152"}
MPEG_RATES = {"23.976", "24", "25", "29.97", "30", "50", "59.94", "60"}
# Most a preset allows: VCD is constant rate; SVCD and DVD give a ceiling.
DISC_MAX_RATE = {"vcd": 1150, "svcd": 2516, "dvd": 9000}


def parse_size(text):
    w, h = text.split("x")
    return int(w), int(h)


def check_profile(p: Profile) -> List[str]:
    errors = []

    def bad(msg):
        errors.append("%s: %s" % (p.id, msg))

    g = p.group
    if g.name + "|" not in {KIND_VIDEO: VIDEO_GROUP_LIST, KIND_AUDIO: AUDIO_GROUP_LIST,
                            KIND_PICTURE: PICTURE_GROUP_LIST}[g.kind]:
        bad("group %r is not in its list" % g.name)
    for text in p.name + p.purpose:
        if not text.strip():
            bad("empty name or description")
    fmt, vcodec, acodec, ar, size = effective(p)
    if fmt not in CONTAINERS:
        bad("unknown container %r" % fmt)
        return errors
    vset, aset = CONTAINERS[fmt]

    if g.kind == KIND_PICTURE:
        if vcodec not in vset:
            bad("%s pictures cannot go into %s" % (vcodec, fmt))
        if p.acodec:
            bad("pictures carry no audio")
    if g.kind in (KIND_VIDEO, KIND_PICTURE):
        if not p.vcodec:
            bad("no video encoder")
        elif g.kind == KIND_VIDEO and vcodec not in vset:
            bad("video %s cannot go into %s" % (vcodec, fmt))
        sizes = [s for s in p.sizes if s != "Auto"]
        if p.s == "Auto" and "Auto" not in p.sizes:
            bad("default size Auto missing from the list")
        if p.s != "Auto" and "Auto" in p.sizes:
            bad("Auto in the size list would keep %s, not the source size" % p.s)
        if p.s != "Auto" and p.s not in p.sizes:
            bad("default size %s not in the list" % p.s)
        for s in sizes + ([size] if size != "Auto" else []):
            w, h = parse_size(s)
            if w % 2 or h % 2:
                bad("odd frame size %s" % s)
            if vcodec == "h263" and s not in H263_LEGAL:
                bad("h263 cannot encode %s" % s)
            if vcodec == "rv20" and (w % 4 or h % 4):
                bad("rv20 needs sizes in multiples of 4, not %s" % s)
            if vcodec == "dvvideo" and s != "720x576":
                bad("dvvideo in 4:2:0 only encodes 720x576")
            if vcodec == "mpeg1video" and (w > 4095 or h > 4095):
                bad("mpeg1video size %s too large" % s)
        if vcodec in ("h263", "rv20", "dvvideo") and p.s == "Auto":
            bad("%s needs a fixed size" % vcodec)
        if vcodec == "dvvideo" and p.r != "25":
            bad("PAL DV needs 25 frames per second")
        if vcodec in ("mpeg1video", "mpeg2video") and p.r not in MPEG_RATES | {"Auto"}:
            bad("frame rate %s is not an MPEG rate" % p.r)
        if interlaced(p) and (vcodec != "mpeg2video" or sizes != ["1920x1080"]):
            bad("interlaced coding is for 1920x1080 MPEG-2 only")
        # Video CD and Super Video CD know only 4:3; DVD and DV are 4:3 or 16:9.
        if p.fmt in ("svcd", "vcd") and p.aspect != "4:3":
            bad("%s profiles need the 4:3 aspect" % p.fmt)
        if p.fmt in ("dvd", "dv") and p.aspect not in ("4:3", "16:9"):
            bad("%s profiles need the 4:3 or 16:9 aspect" % p.fmt)
    if g.kind == KIND_VIDEO:
        if p.fmt != "dv" and (p.b is None or p.b not in p.bs) and p.fmt != "vcd":
            bad("default video bit rate %s not in its list" % p.b)
        if p.fmt in DISC_MAX_RATE:
            for k in p.bs + [p.b]:
                if k > DISC_MAX_RATE[p.fmt]:
                    bad("video bit rate %d above what a %s allows" % (k, p.fmt))

    if g.kind in (KIND_VIDEO, KIND_AUDIO):
        if acodec not in aset:
            bad("audio %s cannot go into %s" % (acodec, fmt))
        rule = AUDIO_RULES.get(acodec)
        if rule is None:
            bad("no encoder for %r" % acodec)
            return errors
        rates, max_ch, rate_ok = rule
        lossless = g.name == "Lossless Audio" or p.acodec.startswith("pcm")
        # "Auto" takes the source's rate or channels; only encoders that take any rate may
        # have it, and the channels only where the encoder keeps what it can (up to 5.1).
        if ar == "Auto":
            if not lossless:
                bad("only lossless profiles keep the source's sample rate")
        elif ar not in rates:
            bad("%s does not take %d Hz" % (acodec, ar))
        if p.ac == "Auto":
            if not lossless and acodec != "ac3":
                bad("%s cannot keep every channel layout" % acodec)
        elif not 1 <= p.ac <= max_ch:
            bad("%d channels" % p.ac)
        if "." + p.ext in (".flv", ".swf") and p.ar not in FLASH_RATES:
            bad("Flash audio must be 11025, 22050 or 44100 Hz")
        if fmt == "dv" and (ar != 48000 or p.ac != 2):
            bad("DV audio is 48 kHz stereo")
        if lossless and p.ab is not None:
            bad("no audio bit rate is read for this profile")
        if not lossless and p.ab is None:
            bad("audio bit rate missing")
        if p.ab is not None and p.ab >= 0:
            if p.ab not in p.abs:
                bad("default audio bit rate %d not in its list" % p.ab)
            for k in p.abs:
                ch = 6 if p.ac == "Auto" else p.ac
                if rate_ok is None or not rate_ok(ar, ch, k):
                    bad("%s cannot encode %d kbit/s at %d Hz, %d channels" % (acodec, k, ar, p.ac))
    return errors


def check_all() -> List[str]:
    errors = []
    ids = set()
    for p in PROFILES:
        if p.id in ids:
            errors.append("%s: id used twice" % p.id)
        ids.add(p.id)
        errors += check_profile(p)
    for g in GROUPS:
        if not any(p.group is g for p in PROFILES):
            errors.append("group %s has no profile" % g.name)
    rules = {".flv": 0, ".swf": 0, ".ogg": 0, ".ipod": 0, ".mkv": 0, ".wma": 0, ".vcd": 0,
             ".svcd": 0, ".dvd": 0, ".dv": 0}
    for p in PROFILES:
        if "." + p.ext in rules:
            rules["." + p.ext] += 1
    for ext, n in rules.items():
        if not n:
            errors.append("no profile uses the extension %s" % ext)
    # Every profile gives its own output: none may repeat another's parameters.
    seen = {}
    for p in PROFILES:
        key = parameters(p)
        if key in seen:
            errors.append("%s has the same parameters as %s" % (p.id, seen[key]))
        seen.setdefault(key, p.id)
    # The shown texts of a choice list tell its entries apart.
    for p in PROFILES:
        for lang in range(len(LANGS)):
            for values, default in ((p.abs, p.ab), (p.bs, p.b)):
                if values and default is not None and default >= 0:
                    words = rank_labels(values, default, lang)
                    if len(set(words)) != len(words):
                        errors.append("%s: a choice list shows %s" % (p.id, ", ".join(words)))
    return errors


def parameters(p: Profile):
    """What a profile's output depends on (not its texts, group or icon)."""
    return (p.fmt, p.ext, p.sname, p.vcodec, p.s, tuple(p.sizes), p.b, tuple(p.bs), p.r,
            p.aspect, p.acodec, p.ab, tuple(p.abs), p.ar, p.ac, tuple(p.opts), p.animation)


# ---------------------------------------------------------------------------------------------
# Writing.


def rank_labels(values, default, lang):
    """Quality words for a list of bit rates: the default is "Normal", others rank around it;
    the last entry above it is always the highest and the first below it the lowest."""
    i = values.index(default) if default in values else len(values) // 2
    below, above = RANK_BELOW[lang], RANK_ABOVE[lang]
    words = []
    n_below, n_above = i, len(values) - i - 1
    for n, _ in enumerate(values):
        if n < i:
            # Counted from the default downwards: Low, Lower, ..., and Lowest for the first.
            k = i - n  # 1 for the entry next to the default
            words.append(below[0] if n == 0 and n_below > 1 else below[len(below) - min(k, len(below) - 1)])
        elif n == i:
            words.append(RANK_NORMAL[lang])
        else:
            k = n - i  # 1 for the entry next to the default
            words.append(above[-1] if k == n_above and n_above > 1 else above[min(k, len(above) - 1) - 1])
    return words


def bitrate_lists(values, default, lang):
    words = rank_labels(values, default, lang)
    display = ["%s (%d kbps)" % (w, v) for w, v in zip(words, values)]
    return ",".join(display), ",".join(str(v) for v in values)


def interlaced(p: Profile) -> bool:
    return any(line.startswith("flags=") and "+ildct" in line for line in p.opts)


def size_lists(sizes, lang, interlaced_sizes=False):
    shown, values = [], []
    for s in sizes:
        if s == "Auto":
            shown.append(AUTO_SIZE[lang][0])
            values.append(AUTO_SIZE[lang][1])
        else:
            name = SIZE_NAMES.get(s)
            if name and interlaced_sizes and name.endswith("p"):
                name = name[:-1] + "i"  # 1080p -> 1080i
            text = "%s (%s)" % (s, name) if name else s
            # The option panel cuts every value at " (", so "320x240 (QVGA)" stands for 320x240.
            shown.append(text)
            values.append(text)
    return ",".join(shown), ",".join(values)


def channel_lists(lang, auto=False):
    if auto:
        return ",".join((AUTO_CHANNELS[lang],) + CHANNELS[lang]), "Auto,1,2"
    return ",".join(CHANNELS[lang]), "1,2"


def attr(name, value):
    return " %s=%s" % (name, quoteattr(str(value)))


def describe(p: Profile, lang: int) -> str:
    if p.group.kind == KIND_PICTURE:
        key = "animation" if p.animation else "picture"
        summary = SUMMARY[key][lang] % p.label
    elif p.group.kind == KIND_AUDIO:
        summary = SUMMARY["audio"][lang] % AUDIO_NAMES[p.acodec]
    else:
        summary = SUMMARY["video"][lang] % (VIDEO_NAMES[p.vcodec], AUDIO_NAMES[p.acodec])
    sep = "; " if lang == 0 else "；"
    return p.purpose[lang] + sep + summary


def render(p: Profile, lang: int) -> str:
    g = p.group
    out = ['<?xml version="1.0" encoding="UTF-8"?>', "<Profile>", "  <Group>",
           "    <GroupName%s/>" % attr("language", g.name), "  </Group>", "  <Main>",
           "    <Name%s/>" % attr("language", p.name[lang]),
           "    <Desc%s/>" % attr("language", describe(p, lang)),
           "    <SName>%s</SName>" % escape(p.sname), "    <Format>%s</Format>" % escape(p.fmt),
           "    <ExtName>%s</ExtName>" % escape(p.ext), "  </Main>", "  <Parameter>"]

    def el(name, **attrs):
        text = "".join(attr(k, v) for k, v in attrs.items())
        out.append("    <%s%s/>" % (name, text))

    def simple(name, value, display, values):
        el(name, Value=value, simpleCandidatesDisplay=display, simpleCandidatesValue=values)

    def audio_part():
        el("acodec", Value=p.acodec)
        if p.ab is not None:
            if p.ab < 0:
                simple("ab", "", "", "")
            else:
                simple("ab", p.ab, *bitrate_lists(p.abs, p.ab, lang))
        rates = FLASH_RATES if "." + p.ext in (".flv", ".swf") else RATE_LISTS.get(
            p.acodec, RATE_LISTS["lossless"])
        if p.ar == "Auto":
            rates = ["Auto"] + rates
        el("ar", Value=p.ar, advCandidatesDisplay=",".join(str(r) for r in rates))
        simple("ac", p.ac, *channel_lists(lang, p.ac == "Auto"))
        el("vol", value=256, advCandidatesDisplay=VOLUME_LIST)

    if g.kind == KIND_VIDEO:
        el("vcodec", Value=p.vcodec)
        simple("s", p.s, *size_lists(p.sizes, lang, interlaced(p)))
        if p.b is not None:
            if p.fmt == "vcd":
                el("b", Value=p.b)
            else:
                simple("b", p.b, *bitrate_lists(p.bs, p.b, lang))
        mpeg = p.vcodec in ("mpeg1video", "mpeg2video")
        el("r", Value=p.r, advCandidatesDisplay=MPEG_FRAME_RATES if mpeg else FRAME_RATES)
        if p.aspect is not None:
            el("aspect", Value=p.aspect, advCandidatesDisplay=ASPECTS)
        audio_part()
    elif g.kind == KIND_AUDIO:
        # Size and frame rate are fixed values: with a source that has no picture, "Auto"
        # would have nothing to take them from.
        el("s", Value="320x240")
        el("r", Value="25")
        audio_part()
    else:
        el("pcodec", Value=p.vcodec)
        simple("s", p.s, *size_lists(p.sizes, lang))
        pt_display = ",".join(PT_TEXTS[lang])
        # A video's first frames are often black or a title: a single picture is taken 1 s
        # in (the first frame of a shorter video).
        simple("pt", 1, pt_display, ",".join(str(v) for v in PT_VALUES))
        if p.animation:
            fps = int(p.r)
            shown = (("%d frames per second" % fps) if lang == 0 else ("每秒 %d 帧" % fps))
            simple("pi", 1000 // fps, shown, str(1000 // fps))
        else:
            simple("pi", 0, "Single picture" if lang == 0 else "单张图片", "0")
        el("vcodec", Value=p.vcodec)
        el("r", Value=p.r)
        el("acodec", Value="")
        el("ar", Value=44100)
        el("ac", Value=2)
    out.append("  </Parameter>")
    if p.opts:
        # Engine option lines, applied after the encoder's preset.
        out.append("  <ExtOptions>")
        out += ["    %s" % escape(line) for line in p.opts]
        out.append("  </ExtOptions>")
    out += ["</Profile>", ""]
    return "\n".join(out)


def render_catalogue() -> str:
    out = ['<?xml version="1.0" encoding="UTF-8"?>', "<catalogue>", "  <groups>"]
    for g in GROUPS:
        out.append("    <group%s%s/>" % (attr("id", g.name), attr("image", group_icon_name(g.slug))))
    out += ["  </groups>", "  <profiles>"]
    for p in PROFILES:
        out.append("    <profile%s%s/>" % (attr("id", p.id), attr("image", p.icon)))
    out += ["  </profiles>", "</catalogue>", ""]
    return "\n".join(out)


def group_folder(g: Group) -> str:
    return "%02d_%s" % (GROUPS.index(g) + 1, g.slug)


def generated_files():
    """Relative path under data/Profiles -> text, for both sets."""
    files = {}
    catalogue = render_catalogue()
    for lang, set_name in enumerate(LANGS):
        for p in PROFILES:
            files[os.path.join(set_name, group_folder(p.group), p.id + ".pf")] = render(p, lang)
        files[os.path.join(set_name, "pficon.con")] = catalogue
    return files


def files_on_disk():
    found = set()
    for set_name in LANGS:
        base = os.path.join(PROFILE_ROOT, set_name)
        for folder, _, names in os.walk(base):
            for name in names:
                if name.endswith(".pf") or name == "pficon.con":
                    found.add(os.path.relpath(os.path.join(folder, name), PROFILE_ROOT))
    return found


def compare_sets() -> List[str]:
    """Differences between the committed sets and what the table gives."""
    errors = []
    wanted = generated_files()
    for rel, text in sorted(wanted.items()):
        path = os.path.join(PROFILE_ROOT, rel)
        if not os.path.exists(path):
            errors.append("%s is missing" % rel)
        else:
            with open(path, encoding="utf-8", newline="") as f:
                if f.read() != text:
                    errors.append("%s differs from the table" % rel)
    for rel in sorted(files_on_disk() - set(wanted)):
        errors.append("%s is not in the table" % rel)
    return errors


def write_sets() -> None:
    # Remove what an earlier run wrote, so that renamed profiles leave nothing behind.
    for set_name in LANGS:
        base = os.path.join(PROFILE_ROOT, set_name)
        if os.path.isdir(base):
            for entry in os.listdir(base):
                path = os.path.join(base, entry)
                if os.path.isdir(path) and entry[:2].isdigit():
                    shutil.rmtree(path)
                elif entry.endswith(".pf") or entry == "pficon.con":
                    os.remove(path)
    for rel, text in generated_files().items():
        path = os.path.join(PROFILE_ROOT, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8", newline="\n") as f:
            f.write(text)


def main(argv) -> int:
    errors = check_all()
    if "--check" in argv and not errors:
        errors = compare_sets()
    for e in errors:
        print("error: " + e, file=sys.stderr)
    if errors:
        return 1
    if "--check" in argv:
        print("%d profiles in %d groups are consistent and match the files in %s"
              % (len(PROFILES), len(GROUPS), os.path.relpath(PROFILE_ROOT, ROOT)))
        return 0
    write_sets()
    print("wrote %d profiles per set in %d groups to %s" % (len(PROFILES), len(GROUPS),
                                                            os.path.relpath(PROFILE_ROOT, ROOT)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
