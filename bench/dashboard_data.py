#!/usr/bin/env python3
"""Fills a migrated loftwise-reports SQLite database with REPORTS problem reports and HITS
tracking hits over the last 90 days, in one transaction (a bench's database in seconds, not
100,000 uploads): a few large failure groups and a long tail, ten installer versions, twenty
product versions, three systems and two architectures; each report carries a small gzip log.

    dashboard_data.py DATABASE_FILE REPORTS HITS
"""
import datetime
import gzip
import random
import sqlite3
import sys

path, reports, hits = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
random.seed(34)
now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
signatures = [f"Download failed <- download app from http://cdn{n % 7}.example.com error failure kind {n}" for n in range(3000)]
installer_versions = [f"1.{n}.0" for n in range(10)]
product_versions = [f"2.{n}" for n in range(20)]
systems = ["macOS 13.6", "macOS 14.5", "macOS 15.1"]
architectures = ["arm64", "x86_64"]
log = gzip.compress(("[2026-12-02][11:00:00][loftwise][INFO] install a/b/c\n" * 20 +
                     "[2026-12-02][11:00:05][loftwise][ERROR] failed to install app: Download failed\n").encode())

database = sqlite3.connect(path, isolation_level=None)
database.execute("PRAGMA synchronous = OFF")  # a bench's database: written once, read after
database.execute("BEGIN")
rows = []
for number in range(reports):
    received = now - datetime.timedelta(seconds=random.randrange(90 * 86400))
    signature = signatures[min(len(signatures) - 1, int(random.paretovariate(0.8)) - 1)]
    rows.append((f"{number:08x}-0000-4000-8000-{random.getrandbits(48):012x}", received.strftime("%Y-%m-%dT%H:%M:%SZ"),
                 "com.bench.installer", "Bench", "1.0.0", "noreply@loftwise.invalid", "9999", "mac", "00:00:00:00:00:00",
                 random.choice(installer_versions), random.choice(product_versions), random.choice(architectures),
                 random.choice(systems), "Downloading", "Download failed", signature, log))
database.executemany("INSERT INTO reports (guid, received_at, app_id, app_detail_name, app_version, email, error_code, os_type, uid, "
                     "installer_version, product_version, architecture, system, stage, failure, signature, log_gzip) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)
# Hits are counters per day, state and installer: HITS in all, spread over 90 days, four
# states falling off along the funnel, and fifty tracking addresses.
counts = {}
share = {"Downloading": 0.4, "Installing": 0.3, "success": 0.25, "error": 0.05}
for day in range(90):
    for installer in range(50):
        for state, part in share.items():
            key = ((now - datetime.timedelta(days=day)).strftime("%Y-%m-%d"), state, f"download?brand=b{installer}")
            counts[key] = int(hits * part / 90 / 50)
for key in random.sample(sorted(counts), hits - sum(counts.values())):
    counts[key] += 1
database.executemany("INSERT INTO tracking_hits (day, state, installer, hits) VALUES (?, ?, ?, ?)",
                     [(day, state, installer, count) for (day, state, installer), count in counts.items()])
database.execute("COMMIT")
database.execute("ANALYZE")
total = database.execute("SELECT COUNT(*) FROM reports").fetchone()[0]
hit_total = database.execute("SELECT SUM(hits) FROM tracking_hits").fetchone()[0]
print(f"filled: {total} reports, {hit_total} tracking hits", file=sys.stderr)
