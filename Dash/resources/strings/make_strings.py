#!/usr/bin/env python3
"""Builds the panel's translation files from the text table.

dash_strings.tsv: one row per text id: id, key, then the text in each of the 13
languages (column names are the file suffixes). In a text, the two characters
backslash and n stay as they are (the screens turn them into "<br/>"); the sign
U+23CE stands for a real line break. screen_fonts.tsv: the font family a screen
context translates "Open Sans" to, per language.

  make_strings.py --out DIR [--ts] [--qm] [--qrc FILE]

--ts writes dash_<lang>.ts (for lrelease), --qm writes dash_<lang>.qm directly
(where lrelease is not installed), --qrc the resource list of the .qm files.
"""
import argparse
import os
import struct
import sys
from xml.sax.saxutils import escape

HERE = os.path.dirname(os.path.abspath(__file__))
LINE_BREAK = "\u23ce"
CONTEXT = "DashStrings"
FONT_SOURCE = "Open Sans"
QM_MAGIC = bytes([0x3C, 0xB8, 0x64, 0x18, 0xCA, 0xEF, 0x9C, 0x95, 0xCD, 0x21, 0x1C, 0xBF, 0x60, 0xA1, 0xBD, 0xDD])
TAG_HASHES, TAG_MESSAGES, TAG_LANGUAGE = 0x42, 0x69, 0xA7
TAG_END, TAG_TRANSLATION, TAG_SOURCE, TAG_CONTEXT = 1, 3, 6, 7
TS_LANGUAGE = {"en_us": "en_US", "fr_fr": "fr_FR", "de_de": "de_DE", "it_it": "it_IT", "pt_br": "pt_BR",
               "es_es": "es_ES", "ja_ja": "ja_JP", "zh_cht": "zh_TW", "zh_chs": "zh_CN", "ko_kr": "ko_KR",
               "ru_ru": "ru_RU", "tr_tr": "tr_TR", "ar_ar": "ar"}


def read_table():
    path = os.path.join(HERE, "dash_strings.tsv")
    with open(path, encoding="utf-8") as f:
        header = f.readline().rstrip("\n").split("\t")
        langs = header[2:]
        rows = []
        for number, line in enumerate(f, 2):
            cells = line.rstrip("\n").split("\t")
            if len(cells) != len(header):
                sys.exit(f"{path}:{number}: {len(cells)} cells, expected {len(header)}")
            if int(cells[0]) != len(rows):
                sys.exit(f"{path}:{number}: id {cells[0]} out of order")
            rows.append((cells[1], [c.replace(LINE_BREAK, "\n") for c in cells[2:]]))
    fonts = {}
    with open(os.path.join(HERE, "screen_fonts.tsv"), encoding="utf-8") as f:
        f.readline()
        for line in f:
            context, lang, family = line.rstrip("\n").split("\t")
            fonts.setdefault(lang, []).append((context, family))
    return langs, rows, fonts


def messages(lang, langs, rows, fonts):
    column = langs.index(lang)
    result = [(CONTEXT, key, texts[column]) for key, texts in rows]
    result += [(context, FONT_SOURCE, family) for context, family in fonts.get(lang, [])]
    return result


def write_ts(path, lang, items):
    out = ['<?xml version="1.0" encoding="utf-8"?>', "<!DOCTYPE TS>",
           f'<TS version="2.1" language="{TS_LANGUAGE[lang]}">']
    for context in dict.fromkeys(c for c, _, _ in items):
        out.append("<context>")
        out.append(f"    <name>{escape(context)}</name>")
        for c, source, text in items:
            if c != context:
                continue
            out += ["    <message>", f"        <source>{escape(source)}</source>",
                    f"        <translation>{escape(text)}</translation>", "    </message>"]
        out.append("</context>")
    out.append("</TS>")
    replace(path, ("\n".join(out) + "\n").encode("utf-8"))


def elf_hash(data):
    h = 0
    for byte in data:
        h = ((h << 4) + byte) & 0xFFFFFFFF
        g = h & 0xF0000000
        if g:
            h ^= g >> 24
        h &= ~g & 0xFFFFFFFF
    return h or 1


def write_qm(path, lang, items):
    """The compiled form QTranslator reads: hashes of the source texts, then each
    message as its translation, source text and context."""
    body = bytearray()
    hashes = []
    for context, source, text in items:
        hashes.append((elf_hash(source.encode("utf-8")), len(body)))
        translation = text.encode("utf-16-be")
        body += struct.pack(">BI", TAG_TRANSLATION, len(translation)) + translation
        body += struct.pack(">BI", TAG_SOURCE, len(source.encode("utf-8"))) + source.encode("utf-8")
        body += struct.pack(">BI", TAG_CONTEXT, len(context.encode("utf-8"))) + context.encode("utf-8")
        body += bytes([TAG_END])
    table = b"".join(struct.pack(">II", h, o) for h, o in sorted(hashes))
    language = TS_LANGUAGE[lang].encode("ascii")
    data = QM_MAGIC
    data += struct.pack(">BI", TAG_LANGUAGE, len(language)) + language
    data += struct.pack(">BI", TAG_HASHES, len(table)) + table
    data += struct.pack(">BI", TAG_MESSAGES, len(body)) + bytes(body)
    replace(path, data)


def replace(path, data):
    temp = path + ".tmp"
    with open(temp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temp, path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--ts", action="store_true")
    parser.add_argument("--qm", action="store_true")
    parser.add_argument("--qrc")
    args = parser.parse_args()
    langs, rows, fonts = read_table()
    os.makedirs(args.out, exist_ok=True)
    for lang in langs:
        items = messages(lang, langs, rows, fonts)
        if args.ts:
            write_ts(os.path.join(args.out, f"dash_{lang}.ts"), lang, items)
        if args.qm:
            write_qm(os.path.join(args.out, f"dash_{lang}.qm"), lang, items)
    if args.qrc:
        files = "\n".join(f'    <file alias="resources/strings/dash_{lang}.qm">{os.path.join(args.out, f"dash_{lang}.qm")}</file>'
                          for lang in langs)
        replace(args.qrc, f'<RCC>\n  <qresource prefix="/strings">\n{files}\n  </qresource>\n</RCC>\n'.encode("utf-8"))


if __name__ == "__main__":
    main()
