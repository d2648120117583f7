#!/usr/bin/env python3
"""The transcription service for the real-desktop dictations: a web proxy on the loopback interface that
the program reaches through `https_proxy`. It accepts the tunnel to the service's host, ends the TLS itself
with a certificate the system under test trusts, and answers each transcription with the text given.

    fake_groq.py PORT CERT KEY TEXT LOG

Each request is written to LOG as one line: "<method> <path> <bytes of body>".
"""
import socket
import ssl
import sys
import threading

port, cert, key, text, log = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
lock = threading.Lock()


def read_head(stream):
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = stream.recv(1)
        if not chunk:
            return None
        head += chunk
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    return lines[0], headers


def read_body(stream, headers):
    if headers.get("transfer-encoding", "").lower() == "chunked":
        body = b""
        while True:
            size = b""
            while not size.endswith(b"\r\n"):
                size += stream.recv(1)
            length = int(size.strip().split(b";")[0], 16)
            data = b""
            while len(data) < length + 2:
                data += stream.recv(length + 2 - len(data))
            if length == 0:
                return body
            body += data[:-2]
    length = int(headers.get("content-length", "0"))
    body = b""
    while len(body) < length:
        chunk = stream.recv(length - len(body))
        if not chunk:
            break
        body += chunk
    return body


def serve(client):
    try:
        first = read_head(client)
        if not first or not first[0].startswith("CONNECT "):
            client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        tls = context.wrap_socket(client, server_side=True)
        while True:
            request = read_head(tls)
            if not request:
                return
            line, headers = request
            if headers.get("expect", "").lower() == "100-continue":
                tls.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            body = read_body(tls, headers)
            method, path = line.split(" ")[:2]
            with lock, open(log, "a") as out:
                out.write(f"{method} {path} {len(body)}\n")
            if path.endswith("/audio/transcriptions"):
                answer = ('{"text": "%s"}' % text.replace('"', '\\"')).encode()
                status = "200 OK"
            elif path.endswith("/chat/completions"):
                answer = ('{"choices": [{"index": 0, "message": {"role": "assistant", "content": "%s"}}]}'
                          % text.replace('"', '\\"')).encode()
                status = "200 OK"
            else:
                answer = b'{"error": {"message": "not here"}}'
                status = "404 Not Found"
            tls.sendall(f"HTTP/1.1 {status}\r\nContent-Type: application/json\r\n"
                        f"Content-Length: {len(answer)}\r\n\r\n".encode() + answer)
    except (OSError, ValueError):
        pass
    finally:
        client.close()


listener = socket.create_server(("127.0.0.1", port))
while True:
    connection, _ = listener.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
