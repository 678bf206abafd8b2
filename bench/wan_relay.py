#!/usr/bin/env python3
"""A user-space relay that gives a loopback server the shape of a distant link.

    wan_relay.py --listen PORT --upstream-port PORT --rtt-ms MS [--rate BYTES_PER_S] --log FILE

Every connection accepted on 127.0.0.1:PORT is relayed to 127.0.0.1:UPSTREAM. Each direction
is delayed by half the round trip; a new connection's first bytes towards the server wait one
more round trip, which stands for the TCP handshake that the kernel completes at once on
loopback. With --rate, what the server sends on each connection is paced to that many bytes a
second (a per-connection bottleneck such as a congested path).

The log (appended, one line each, times in seconds since the epoch) tells who waited for what:
    T accept ID UPSTREAM_LOCAL_PORT       a client connected (ID counts connections)
    T request ID METHOD TARGET            a plain-http request line passed towards the server
    T down ID BYTES RECEIVED_AT           bytes handed to the client at T, read from the server at RECEIVED_AT
The upstream local port is what the server logs as the remote port, so its access log lines
can be matched with the relay's connections, also over TLS.
"""
import argparse
import asyncio
import re
import time

REQUEST_LINE = re.compile(rb"^(GET|HEAD|POST|PUT|DELETE|OPTIONS) (\S+) HTTP/1\.[01]\r?$", re.M)


class Log:
    def __init__(self, path):
        self.file = open(path, "a", buffering=1)

    def write(self, *fields):
        self.file.write(" ".join(str(field) for field in fields) + "\n")


async def pump(reader, writer, delay_of, on_delivered, pacing_rate):
    """Reads as fast as the sender writes and delivers each piece at its due time, in order."""
    queue = asyncio.Queue()

    async def deliver():
        paced_until = 0.0
        while True:
            item = await queue.get()
            if item is None:
                break
            due, received_at, data = item
            if pacing_rate:
                # The piece leaves the bottleneck once everything before it has.
                start = max(due, paced_until)
                paced_until = start + len(data) / pacing_rate
                due = paced_until
            wait = due - time.time()
            if wait > 0:
                await asyncio.sleep(wait)
            try:
                writer.write(data)
                await writer.drain()
            except (ConnectionError, OSError):
                break
            on_delivered(data, received_at)
        try:
            if writer.can_write_eof():
                writer.write_eof()
        except (ConnectionError, OSError):
            pass

    delivery = asyncio.create_task(deliver())
    try:
        while True:
            # Pieces of at most 16 KiB, so that pacing spreads a large read evenly.
            data = await reader.read(16384)
            if not data:
                break
            now = time.time()
            queue.put_nowait((delay_of(now), now, data))
    except (ConnectionError, OSError):
        pass
    queue.put_nowait(None)
    await delivery


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", type=int, required=True)
    parser.add_argument("--upstream-port", type=int, required=True)
    parser.add_argument("--rtt-ms", type=float, required=True)
    parser.add_argument("--rate", type=float, default=0.0, help="bytes per second per connection, server to client")
    parser.add_argument("--log", required=True)
    options = parser.parse_args()
    rtt = options.rtt_ms / 1000.0
    log = Log(options.log)
    counter = [0]

    async def relay(client_reader, client_writer):
        accepted_at = time.time()
        counter[0] += 1
        connection = counter[0]
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", options.upstream_port)
        except OSError:
            client_writer.close()
            return
        local_port = server_writer.get_extra_info("sockname")[1]
        log.write(f"{accepted_at:.6f}", "accept", connection, local_port)

        def towards_server(now):
            return max(now, accepted_at + rtt) + rtt / 2

        def towards_client(now):
            return now + rtt / 2

        def request_seen(data, _received_at):
            for match in REQUEST_LINE.finditer(data):
                log.write(f"{time.time():.6f}", "request", connection, match.group(1).decode(), match.group(2).decode(errors="replace"))

        def delivered(data, received_at):
            log.write(f"{time.time():.6f}", "down", connection, len(data), f"{received_at:.6f}")

        await asyncio.gather(
            pump(client_reader, server_writer, towards_server, request_seen, 0.0),
            pump(server_reader, client_writer, towards_client, delivered, options.rate),
        )
        for writer in (client_writer, server_writer):
            try:
                writer.close()
            except (ConnectionError, OSError):
                pass

    server = await asyncio.start_server(relay, "127.0.0.1", options.listen, reuse_address=True)
    print(f"relaying 127.0.0.1:{options.listen} to 127.0.0.1:{options.upstream_port}, rtt {options.rtt_ms:g} ms", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
