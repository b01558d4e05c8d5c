#!/usr/bin/env python3
"""Loopback TLS server for the TLS client tests.

Prints "PORT <n>" once it listens on 127.0.0.1. Every connection is served
on its own thread: what arrives is echoed back, except that a chunk holding
b"CLOSE" makes the server send close-notify and end the connection.
"""
import argparse
import socket
import ssl
import sys
import threading


def serve(conn):
    try:
        while True:
            data = conn.recv(65536)
            if not data:
                break
            if b"CLOSE" in data:
                try:
                    conn.unwrap()  # close-notify
                except (ssl.SSLError, OSError):
                    pass
                break
            conn.sendall(data)
    except (ssl.SSLError, OSError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True, help="PEM chain, server certificate first")
    ap.add_argument("--key", required=True)
    ap.add_argument("--tls13-only", action="store_true")
    args = ap.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    if args.tls13_only:
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    else:
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2

    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(16)
    print("PORT %d" % lsock.getsockname()[1], flush=True)
    while True:
        raw, _ = lsock.accept()
        raw.settimeout(30)

        def handshake_and_serve(raw=raw):
            try:
                conn = ctx.wrap_socket(raw, server_side=True)
            except (ssl.SSLError, OSError):
                raw.close()
                return
            serve(conn)

        threading.Thread(target=handshake_and_serve, daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
