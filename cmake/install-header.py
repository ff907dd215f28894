#!/usr/bin/env python3
"""Writes the installed form of public headers.

In the repository, headers include each other from the repository root ("core/util/DHLogger.h").
Installed, they live under <prefix>/include/dhkit/ and include each other as <dhkit/...>, so a
host's own "core/..." or "platform/..." headers can never be picked up instead. A public header
that includes a header outside the public list is an error: it would not be installed.

The comments become documentation comments: the opening paragraph documents the file, a comment
directly above a declaration documents it, a comment after a member on its line documents that
member. Section lines ("// --- ...") and comments inside function bodies stay plain. Characters
that the documentation tool would read as commands are escaped.

Usage: install-header.py <public-headers list> <source dir> <header> <output> [<header> <output>...]
"""
import os
import re
import sys

INCLUDE = re.compile(r'^(\s*#\s*include\s+)"([^"]+)"(.*)$')
COMMENT = re.compile(r"^(\s*)//(?!/)\s?(.*)$")
TRAILING = re.compile(r'^(\s*[^/\s"][^"]*?[;,])(\s+)//(?!/)\s?(.*)$')


def escape(text):
    # "%@", "@param" and the like, "<tag>" and "\n" are text here, not commands or markup.
    text = text.replace("\\", "\\\\").replace("@", "\\@")
    text = re.sub(r"<(/?[A-Za-z][^<>]*)>", r"\\<\1\\>", text)
    text = text.replace("#", "\\#").replace("&", "\\&").replace("$", "\\$")
    return text


def convert(lines, stem):
    out = []
    opening = []
    i = 0
    n = len(lines)
    # The opening paragraph, above "#pragma once".
    if lines and COMMENT.match(lines[0]):
        block = []
        while i < n and COMMENT.match(lines[i]):
            block.append(COMMENT.match(lines[i]).group(2))
            i += 1
        opening = [("/// " + escape(t)).rstrip() for t in block]
        out.append("/// @file")
        out.extend(opening)
    depth = 0  # brace depth inside function bodies; class and namespace bodies do not count
    body_depth = []
    class_head = False
    while i < n:
        line = lines[i]
        m = COMMENT.match(line)
        if m and not body_depth:
            block = []
            start = i
            while i < n and COMMENT.match(lines[i]):
                block.append(lines[i])
                i += 1
            following = lines[i] if i < n else ""
            documents = following.strip() != "" and not following.lstrip().startswith(
                ("#", "}", "public:", "private:", "protected:"))
            for raw in block:
                cm = COMMENT.match(raw)
                text = cm.group(2)
                if documents and not text.startswith("---"):
                    out.append((cm.group(1) + "/// " + escape(text)).rstrip())
                else:
                    out.append(raw)
            del start
            continue
        # The class the file is named after, without a comment of its own, is documented by the
        # file's opening paragraph.
        if (opening and re.match(r"^(class|struct) DHKIT_EXPORT " + re.escape(stem) + r"\b", line)
                and not (out and out[-1].lstrip().startswith("///"))):
            out.extend(opening)
        t = TRAILING.match(line)
        if t and not body_depth and not t.group(1).lstrip().startswith("}"):
            line = t.group(1) + t.group(2) + "///< " + escape(t.group(3))
        # Track function bodies: a line with "{" that is not a class, struct, enum, union or
        # namespace opening starts one.
        opens = line.count("{")
        closes = line.count("}")
        code = line.split("//")[0]
        opens_type = bool(re.search(r"\b(class|struct|enum|union|namespace)\b", code)) or class_head
        if not body_depth:
            # A class head may run over several lines (base classes) before its "{".
            class_head = opens_type and not opens and ";" not in code
        if opens and not opens_type and not code.strip().startswith("extern"):
            if not body_depth:
                body_depth.append(depth)
        depth += opens - closes
        if body_depth and depth <= body_depth[-1]:
            body_depth.pop()
        out.append(line)
        i += 1
    return out


def write_one(public, source_dir, header, output):
    lines = open(f"{source_dir}/{header}", encoding="utf-8").read().split("\n")
    rewritten = []
    for line in lines:
        m = INCLUDE.match(line)
        if m:
            target = m.group(2)
            if target not in public:
                sys.stderr.write(f"{header}: includes \"{target}\", which is not a public header\n")
                sys.exit(1)
            line = f"{m.group(1)}<dhkit/{target}>{m.group(3)}"
        rewritten.append(line)
    stem = header.rsplit("/", 1)[-1].rsplit(".", 1)[0]
    text = "\n".join(convert(rewritten, stem))
    # Unchanged output keeps its time stamp, so what includes it is not rebuilt.
    try:
        if open(output, encoding="utf-8").read() == text:
            return
    except OSError:
        pass
    os.makedirs(os.path.dirname(output), exist_ok=True)
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    if len(sys.argv) < 5 or len(sys.argv) % 2 == 0:
        sys.exit(__doc__)
    public_list, source_dir = sys.argv[1:3]
    public = {l.strip() for l in open(public_list, encoding="utf-8") if l.strip()}
    pairs = sys.argv[3:]
    for header, output in zip(pairs[0::2], pairs[1::2]):
        write_one(public, source_dir, header, output)


if __name__ == "__main__":
    main()
