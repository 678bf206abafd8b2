#!/usr/bin/env python3
"""Times the dashboard's API as the page asks it, on one keep-alive connection: every view's
requests (the funnel, the versions, the first and second page of the groups, the largest
group's first and second page, a report with its log, and the groups of one installer
version). Prints each request's milliseconds, one per line, for each of REQUESTS passes.

    dashboard_api.py ADMIN_PORT PASSES
"""
import http.client
import json
import sys
import time
import urllib.parse

port, passes = int(sys.argv[1]), int(sys.argv[2])
connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)


def get(path, **query):
    address = path + ("?" + urllib.parse.urlencode(query) if query else "")
    started = time.perf_counter()
    connection.request("GET", address)
    answer = connection.getresponse()
    body = answer.read()
    elapsed = (time.perf_counter() - started) * 1000
    if answer.status != 200:
        raise SystemExit(f"{address}: {answer.status} {body[:200]!r}")
    return json.loads(body), elapsed


for _ in range(passes):
    times = []
    funnel, ms = get("/api/v1/funnel", limit="92")
    times.append(ms)
    _, ms = get("/api/v1/versions")
    times.append(ms)
    groups, ms = get("/api/v1/groups")
    times.append(ms)
    if groups["next_cursor"]:
        _, ms = get("/api/v1/groups", cursor=groups["next_cursor"])
        times.append(ms)
    largest = groups["groups"][0]["signature"]
    group, ms = get("/api/v1/group", signature=largest)
    times.append(ms)
    if group["next_cursor"]:
        _, ms = get("/api/v1/group", signature=largest, cursor=group["next_cursor"])
        times.append(ms)
    _, ms = get("/api/v1/reports/" + group["reports"][0]["guid"])
    times.append(ms)
    _, ms = get("/api/v1/groups", installer_version="1.3.0")
    times.append(ms)
    for ms in times:
        print(f"{ms:.2f}")
