#!/usr/bin/env python3
"""Writes COUNT problem report bodies as the installer sends them (multipart/form-data with the
gzip-compressed log), for bench/reports, and an index of them.

    report_bodies.py FOLDER COUNT

Each log is 50 to 500 KiB before compression, made of the lines an installer writes: the feed
retrieval, component downloads with a retry or two, 7z's listing of the unpacked files, the
failure and its causes, in the installer's line format. FOLDER/index holds one line per body:
its path and its multipart boundary."""
import gzip
import os
import random
import sys
import uuid

folder, count = sys.argv[1], int(sys.argv[2])
random.seed(33)
os.makedirs(folder, exist_ok=True)
words = ["Contents", "Resources", "Frameworks", "MacOS", "Plugins", "Helpers", "en.lproj", "de.lproj", "icons",
         "codecs", "filters", "presets", "Recorder", "Stream", "Engine", "Audio", "Video", "Capture", "Sonvera"]


def stamp(second):
    return "[2026-12-18][%02d:%02d:%02d]" % (10 + second // 3600, second // 60 % 60, second % 60)


def log_of(size):
    host = "cdn%d.example.com:%d" % (random.randint(1, 9), random.choice([443, 8443, 9000 + random.randint(0, 99)]))
    lines = [
        "%s[loftwise::report][INFO] start get bug report config, com.sonvera.streamrec.converter.installer, 1.1.3" % stamp(0),
        "%s[loftwise][INFO] install music/streamrec/sonvera, name: Sonvera Stream Recorder, com.sonvera.streamrec.converter, feed https://%s/latest-mac.yml" % (stamp(0), host),
        "%s[loftwise][INFO] machine: macOS 14.%d, %s" % (stamp(0), random.randint(0, 6), random.choice(["arm64", "x64"])),
        "%s[loftwise][INFO] get config finish, version: 2.%d" % (stamp(1), random.randint(0, 12)),
    ]
    second = 2
    while sum(len(line) + 1 for line in lines) < size:
        second += 1
        kind = random.random()
        if kind < 0.7:
            path = "/".join(random.choice(words) for _ in range(random.randint(3, 7)))
            lines.append("- Sonvera Stream Recorder.app/%s/%s_%d.%s" % (path, random.choice(words).lower(), random.randint(1, 9999), random.choice(["png", "dylib", "plist", "nib", "strings"])))
        elif kind < 0.9:
            lines.append("%s[loftwise::download][DEBUG] part %d of installer: %d bytes at %d" % (stamp(second), random.randint(0, 3), random.randint(1, 1 << 20), random.randint(0, 1 << 30)))
        else:
            lines.append("%s[loftwise][ERROR] Failed to download %d/3 https://%s/app-%d.zip: Operation timed out after %d milliseconds" % (stamp(second), random.randint(1, 3), host, random.randint(1, 99), random.randint(1000, 90000)))
    lines.append("%s[loftwise][ERROR] failed to install app: exec 7z error, error code 2" % stamp(second))
    lines.append("%s[loftwise][ERROR] cause: unpack /Users/%s/Library/Caches/installer-cache/app.zip error 7z exit 2" % (stamp(second), random.choice(["ann", "bob", "cho"])))
    return ("\n".join(lines) + "\n").encode()


def part(boundary, name, value, filename=None):
    head = 'Content-Disposition: form-data; name="%s"' % name
    if filename:
        head += '; filename="%s"' % filename
    return b"--" + boundary + b"\r\n" + head.encode() + b"\r\n\r\n" + value + b"\r\n"


with open(os.path.join(folder, "index"), "w") as index:
    for number in range(count):
        boundary = ("loftwise-" + uuid.uuid4().hex).encode()
        log = gzip.compress(log_of(random.randint(50 * 1024, 500 * 1024)), compresslevel=6)
        fields = [("app_id", b"com.sonvera.streamrec.converter.installer"), ("app_detail_name", b"Sonvera Stream Recorder"),
                  ("app_version", b"1.1.3"), ("email", b"noreply@loftwise.invalid"), ("error_code", b"9999"),
                  ("os_type", b"mac"), ("guid", str(uuid.uuid4()).encode()), ("uid", b"00:00:00:00:00:00")]
        body = b"".join(part(boundary, name, value) for name, value in fields)
        body += part(boundary, "upload1", log, "com.sonvera.streamrec.converter.installer-mac.zip") + b"--" + boundary + b"--\r\n"
        path = os.path.join(folder, "%d.body" % number)
        with open(path, "wb") as out:
            out.write(body)
        index.write("%s %s\n" % (path, boundary.decode()))
