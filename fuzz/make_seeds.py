#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/) from the fixtures of the
unit tests: the feeds of feed_test and feed_retrieval_test and the demo release, the URL cases
of url_test (the Web Platform Tests data it reads) and of the feed location tests, the report
endpoint answers of report_test, the file names of file_name_test and the page messages of
shell_test and commands_test. Each file is named by the SHA-1 of its bytes, so running this
again adds nothing twice. Crash inputs kept as regression seeds are added by hand, named
crash-<what>, and never rewritten here."""
import hashlib
import json
import pathlib
import re
import sys

here = pathlib.Path(__file__).resolve().parent
corpus = here / "corpus"


def write(target, data):
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    folder = corpus / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / hashlib.sha1(data).hexdigest()).write_bytes(data)


# ---- feed: one selector byte (Content-Type and feed address, see feed_fuzzer.cpp), then the body
sha = "A" * 86 + "=="


def component_yaml(role, size="42"):
    return (f"  - role: {role}\n    version: 1.0.0\n    url: tools.zip\n"
            f"    md5: 0123456789abcdef0123456789abcdef\n    size: {size}\n")


def feed_with(version="2.10", file_size="1024", components=None):
    if components is None:
        components = component_yaml("tools")
    return (f"version: {version}\nfiles:\n  - url: product.zip\n    sha512: {sha}\n    size: {file_size}\n"
            f"componments:\n{components}")


demo_feed = ("version: 1.1.3\nfiles:\n  - url: http://127.0.0.1:8765/releases/Sonvera-1.1.3.zip\n"
             f"    sha512: {sha}\n    size: 1048576\ncomponments:\n  - role: plugins\n    version: 1.0.2\n"
             "    url: http://127.0.0.1:8765/releases/plugins-1.0.2.zip\n    md5: 0123456789abcdef0123456789abcdef\n"
             "    size: 4096\n")
feeds = [
    feed_with(), feed_with("'2.10-\u03b2'"), feed_with("~"), feed_with("1", "0x1F"), feed_with("1", "0o17"),
    feed_with("1", "18446744073709551615"), feed_with("1", "!!int 7"), feed_with("1", "1", " []\n"),
    "extra: {deep: [1, 2]}\nversion: 3\nreleaseDate: 2024-01-01\nfiles:\n  - url: a\n    sha512: b\n    size: 1\n"
    "    blockMapSize: 9\ncomponments:\n  - role: r\n    version: v\n    url: u\n    md5: ''\n    size: 2\n    releaseDate: x\n",
    "version: &v 5.0\nfiles:\n  - &f {url: a, sha512: b, size: 3}\n  - *f\ncomponments:\n"
    "  - {role: r, version: *v, url: u, md5: m, size: 4}\n",
    "{version: '1', files: [{url: a, sha512: b, size: 0}], componments: []}",
    "---\n" + feed_with("4") + "...\n",
    "version: 1\nversion: 2\nfiles: []\ncomponments: []\n",
    feed_with("1", "1", "  - {role: a, role: b, version: v, url: u, md5: m, size: 1}\n"),
    feed_with("1", "-1"), feed_with("1", "1.5"), feed_with("1", "0x10000000000000000"),
    feed_with() + "---\n" + feed_with(),
    "version: [1, 2\n", "version: *nope\n", "- a\n- b\n",
    feed_with("1", "1", component_yaml("..")), feed_with("1", "1", component_yaml("a/b")),
    demo_feed,
    demo_feed.replace("http://127.0.0.1:8765/releases/", "//cdn.example.com/"),
    demo_feed.replace("http://127.0.0.1:8765/releases/", "../../"),
    demo_feed.replace("http://127.0.0.1:8765/releases/", "/"),
    demo_feed.replace("http://127.0.0.1:8765/releases/", "HTTPS://Cdn.Example.com:443/"),
    demo_feed.replace("http://127.0.0.1:8765/releases/", "dir\\sub\\%2e%2e/"),
]
for index, feed in enumerate(feeds):
    write("feed", bytes([index % 16]) + feed.encode())


def utf16le(text, mark=True):
    return (b"\xff\xfe" if mark else b"") + text.encode("utf-16-le")


write("feed", bytes([5]) + utf16le(feed_with("'2.10-\u03b2'")))                 # UTF-16LE by mark and label
write("feed", bytes([4]) + utf16le(feed_with("'2.10-\u03b2'")))                 # mark over a windows-1252 label
write("feed", bytes([6]) + feed_with("'2.10'").encode("utf-16-be"))            # UTF-16BE by label only
write("feed", bytes([3]) + b"\xef\xbb\xbf" + feed_with("'2.10-\u03b2'").encode())  # UTF-8 mark over latin1
write("feed", bytes([3]) + feed_with("'2.10-\x80'").encode("latin1"))          # windows-1252 byte
write("feed", bytes([7]) + feed_with("'2.10-\xff'").encode("latin1"))          # unknown label, bad UTF-8

# ---- url: "<base>\0<input>", or the input alone when the case has no base
url_cases = []
# Where url_test reads it (in the tree), or the path given as the first argument.
testdata = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else here.parent / "backend" / "tests" / "data" / "urltestdata.json"
if testdata.exists():
    for case in json.loads(testdata.read_text(encoding="utf-8")):
        if isinstance(case, dict):
            url_cases.append((case.get("base"), case["input"]))
else:
    print(f"make_seeds: {testdata} not found; URL seeds from the feed location tests only", file=sys.stderr)
feed_base = "https://cdn.example.com/config/mac/acme/app/latest-mac.yml"
for reference in ["https://files.example.org/app.zip", "http://files.example.org/a b.zip", "app.zip", "//app.zip",
                  "//files/app.zip", "HTTPS://Files.Example.org/app.zip", "Http://files.example.org:80/app.zip", "",
                  "../app.zip", "../../../../../../app.zip", "sub/./x/../app.zip?t=1#part", "%2e%2e/app.zip",
                  "dir\\app.zip", "app 1.zip", "httpd-2.zip", "///host:99999/a.zip", "///exa mple.com/a.zip",
                  "file:///etc/passwd", "javascript:alert(1)", "httpx://files.example.org/app.zip"]:
    url_cases.append((feed_base, reference))

# The public cases abbreviate one of their non-special schemes to "non-" and four letters; any
# other non-special scheme exercises the same paths of the parser, so the seeds spell it out.
abbreviated_scheme = re.compile(r"\bnon-[a-z]{4}:")


def plain_scheme(text):
    return None if text is None else abbreviated_scheme.sub("nonspecial:", text)


for base, reference in url_cases:
    base, reference = plain_scheme(base), plain_scheme(reference)
    write("url", reference if base is None else base + "\0" + reference)

# ---- report_config: the endpoint's answers
for answer in [
    '{"version": 2, "server_url": "https://reports.example/up"}',
    '{"msg": "ok", "version": 2, "extra": {"version": 9, "list": [1, {"a": 1}]}, "server_url": "https://r.example/x", "b": {"a": 2}}',
    '{"version": 1, "server_url": "https://r.example/up"}', '{"version": 2, "server_url": ""}',
    '{"version": 2, "server_url": "https://a.example", "server_url": "https://b.example"}',
    '{"version": 2, "server_url": "https://a.example", "x": {"k": 1, "k": 2}}',
    '{"version": "2", "server_url": "https://a.example"}', '{"version": 4294967298, "server_url": "https://a.example"}',
    '{"version": -2, "server_url": "https://a.example"}', '{"version": 2.0, "server_url": "https://a.example"}',
    '{"version": 2, "server_url": 7}', '{"version": 2}', '[{"version": 2, "server_url": "https://a.example"}]',
    '{"version": 2, "server_url": "https://a.example"} {}', '{"version": 2, "server_url": "https://\\u00e9.example/\\ud83d\\ude00"}',
]:
    write("report_config", answer)

# ---- file_name: download locations
for url in ["https://cdn.example.com/apps/Setup-2.1.7.ZIP?t=2.1.7", "https://cdn.example.com/apps/Setup.zip#Part",
            "https://cdn.example.com/apps/", "https://cdn.example.com", "https://cdn.example.com/a/b/../C.zip",
            "https://cdn.example.com/a%2Fb/My%20App%C3%89.ZIP", "https://cdn.example.com/\u00dcn\u00efc\u00f6d\u00e9-\u00c0\u00c9.ZIP",
            "https://cdn.example.com\\dir\\File.DMG", "HTTP://CDN.EXAMPLE.COM/X.ZIP", "Setup.zip", "/apps/Setup.zip",
            "https://exa mple.com/x.zip", "mailto:someone@example.com", "data:text/plain,Setup.zip",
            "https://cdn.example.com/%2e%2e", "foo://host/a\\..\\b", "https://cdn.example.com/\u0130STANBUL.ZIP"]:
    write("file_name", url)

# ---- page_command: messages the page posts, as JSON text
for message in [
    {"cmd": "log", "args": {"message": "hi"}}, {"cmd": "init", "args": 5}, {"cmd": "init", "args": {}},
    {"cmd": "install", "args": {"name": "Sonvera Stream Recorder", "appId": "com.sonvera.recorder",
                                "feedUrl": "https://updates.example.com/latest-mac.yml", "business": "sonvera",
                                "product": "recorder", "brand": "stable"}},
    {"cmd": "write_extra_app_info", "args": {"name": "x", "info": "{}"}},
    {"cmd": "write_extra_app_info", "args": {"name": "x", "info": None}},
    {"cmd": "post_state_to_tracer", "args": []}, {"cmd": "post_state_to_tracer", "args": {"url": "https://t.example/?state=1"}},
    {"cmd": "quit_app"}, {"cmd": "log", "args": {"Message": "x"}}, {"cmd": "log", "args": {"message": 5}},
    {"cmd": "nope", "args": {}},
    {"shell": "set_size", "args": {"width": 588, "height": 387.6}},
    {"shell": "intercept_close", "args": {"enabled": False}}, {"shell": "close"},
    None, "log", ["log"], {"cmd": 1}, {"args": {}}, {"shell": "maximize"},
    {"shell": "set_size", "args": {"width": 588}}, {"shell": "set_size", "args": {"width": "588", "height": 388}},
    {"shell": "set_size", "args": {"width": 0, "height": 388}}, {"shell": "set_size", "args": {"width": 1e9, "height": 388}},
]:
    write("page_command", json.dumps(message))
write("page_command", '{"cmd": "log", "args": {"message": "a", "message": "b"}}')
write("page_command", '{"cmd": "log", "args": {"message": "\\ud800"}}')
