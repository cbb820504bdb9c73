#!/usr/bin/env python3
"""Prints the -x264-params of the encoder settings an H.264 file carries in its x264 SEI.

usage: x264_sei_params.py FILE

The encoder writes its whole configuration into the stream ("x264 - core N - ... options: cabac=1
ref=3 ..."); the batch benchmark gives its peer exactly these settings, so both sides encode the
same way whatever the profile and the preset ask. Fields that only describe the run (threads,
the stats of the rate control) are left out.
"""
import re
import sys

# SEI field -> x264 parameter, for the fields whose value is taken as it is.
SAME = {"ref": "ref", "me": "me", "subme": "subme", "trellis": "trellis", "8x8dct": "8x8dct",
        "bframes": "bframes", "weightb": "weightb", "weightp": "weightp", "keyint": "keyint",
        "keyint_min": "min-keyint", "rc_lookahead": "rc-lookahead", "mixed_ref": "mixed-refs",
        "me_range": "merange", "b_adapt": "b-adapt", "scenecut": "scenecut", "cabac": "cabac",
        "mbtree": "mbtree", "fast_pskip": "fast-pskip", "chroma_me": "chroma-me",
        "qcomp": "qcomp", "ip_ratio": "ipratio", "qpmin": "qpmin", "qpmax": "qpmax",
        "qpstep": "qpstep", "deadzone": "deadzone", "open_gop": "open-gop",
        "interlaced": "interlaced", "bluray_compat": "bluray-compat",
        "constrained_intra": "constrained-intra", "intra_refresh": "intra-refresh",
        "chroma_qp_offset": "chroma-qp-offset", "nr": "nr", "decimate": "dct-decimate",
        "psy": "psy"}
PYRAMID = {"0": "none", "1": "strict", "2": "normal"}
DIRECT = {"0": "none", "1": "spatial", "2": "temporal", "3": "auto"}
# Partition bits of the "analyse" field (intra:inter), as the encoder numbers them.
PARTS = [(0x0001, "i4x4"), (0x0002, "i8x8"), (0x0010, "p8x8"), (0x0020, "p4x4"), (0x0100, "b8x8")]


def params(options):
    fields = dict(f.split("=", 1) for f in options.split() if "=" in f)
    out = []
    for key, name in SAME.items():
        if key in fields:
            out.append(f"{name}={fields[key]}")
    if "b_pyramid" in fields:
        out.append("b-pyramid=" + PYRAMID.get(fields["b_pyramid"], "normal"))
    if "direct" in fields:
        out.append("direct=" + DIRECT.get(fields["direct"], "spatial"))
    if "deblock" in fields:
        on, alpha, beta = (fields["deblock"].split(":") + ["0", "0"])[:3]
        out.append(f"deblock={alpha},{beta}" if on == "1" else "no-deblock=1")
    if "analyse" in fields:
        inter = int(fields["analyse"].split(":")[-1], 16)
        names = [n for bit, n in PARTS if inter & bit]
        out.append("partitions=" + (",".join(names) if names else "none"))
    if "psy_rd" in fields:
        out.append("psy-rd=" + fields["psy_rd"].replace(":", ","))  # ":" separates the pairs
    if "aq" in fields:
        mode, _, strength = fields["aq"].partition(":")
        out.append("aq-mode=" + mode)
        if strength:
            out.append("aq-strength=" + strength)
    return ":".join(out)


def main():
    data = open(sys.argv[1], "rb").read()
    m = re.search(rb"x264 - core \d+.*?options: ([\x20-\x7e]+)", data)
    if not m:
        sys.exit("no x264 settings in " + sys.argv[1])
    print(params(m.group(1).decode()))


if __name__ == "__main__":
    main()
