#!/usr/bin/env python3
"""What one run through bench/wan_relay.py cost in connections, requests and waiting.

    wan_report.py RELAY_LOG ACCESS_LOG FROM UNTIL RTT_MS

FROM and UNTIL (seconds since the epoch) bound the run. Prints one line:
    CONNECTIONS REQUESTS ROUND_TRIPS
CONNECTIONS counts the relay's accepted connections, REQUESTS nginx's access log lines (nginx
sees them also over TLS), and ROUND_TRIPS is the time from the run's first connection to the
first byte of an archive's answer reaching the client, in round trips ("-" at RTT 0).

The access log's format is `$msec $connection $remote_port $status $request_time "$request"`.
An archive is any request but the feed and its signature. Its answer's first byte is the
first piece the relay handed to the client on that request's connection after nginx began
the request ($msec - $request_time), matched by the relay's port towards nginx.
"""
import sys


def main():
    relay_log, access_log, since, until, rtt_ms = sys.argv[1:6]
    since, until, rtt = float(since), float(until), float(rtt_ms) / 1000.0

    accepts = []  # (time, connection, upstream port)
    downs = {}  # connection -> [(delivered, received)]
    with open(relay_log) as lines:
        for line in lines:
            fields = line.split()
            if len(fields) < 3:
                continue
            when = float(fields[0])
            if fields[1] == "accept" and since <= when <= until:
                accepts.append((when, fields[2], fields[3]))
            elif fields[1] == "down" and since <= when <= until + 1:
                downs.setdefault(fields[2], []).append((when, float(fields[4])))

    requests = []  # (start, remote port, target)
    with open(access_log) as lines:
        for line in lines:
            head, _, request = line.rstrip("\n").partition(' "')
            fields = head.split()
            if len(fields) < 5:
                continue
            ended = float(fields[0])
            if not since <= ended <= until:
                continue
            started = ended - float(fields[4])
            target = request.split(" ")[1] if request.count(" ") >= 1 else ""
            requests.append((started, fields[2], target))

    first_byte = None
    connection_of_port = {}
    for _when, connection, port in accepts:
        connection_of_port[port] = connection  # a port reused later in the run: the later connection
    for started, port, target in requests:
        path = target.split("?")[0]
        if path.endswith(".yml") or path.endswith(".yml.sig"):
            continue
        connection = connection_of_port.get(port)
        if connection is None:
            continue
        for delivered, received in downs.get(connection, []):
            # nginx logs milliseconds; a piece read within them belongs to this answer.
            if received >= started - 0.002:
                if first_byte is None or delivered < first_byte:
                    first_byte = delivered
                break

    round_trips = "-"
    if accepts and first_byte is not None and rtt > 0:
        round_trips = f"{(first_byte - accepts[0][0]) / rtt:.2f}"
    print(len(accepts), len(requests), round_trips)


if __name__ == "__main__":
    main()
