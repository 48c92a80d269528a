"""A small FastCGI client (the responder role of FastCGI 1.0), standard library only.

One request per connection, as a web server without kept connections sends it:
FCGI_BEGIN_REQUEST, the parameters as FCGI_PARAMS records closed by an empty one,
an empty FCGI_STDIN, then FCGI_STDOUT and FCGI_STDERR records are read up to
FCGI_END_REQUEST.
"""

import socket
import struct

FCGI_VERSION_1 = 1
FCGI_BEGIN_REQUEST = 1
FCGI_END_REQUEST = 3
FCGI_PARAMS = 4
FCGI_STDIN = 5
FCGI_STDOUT = 6
FCGI_STDERR = 7
FCGI_RESPONDER = 1
FCGI_REQUEST_COMPLETE = 0

HEADER = struct.Struct(">BBHHBB")  # version, type, request id, content length, padding, reserved
MAX_CONTENT = 0xFFFF


class ProtocolError(Exception):
    pass


class Response:
    def __init__(self, stdout, stderr, app_status, protocol_status):
        self.stdout = stdout
        self.stderr = stderr
        self.app_status = app_status
        self.protocol_status = protocol_status

    def headers_and_body(self):
        """Splits the CGI response at the blank line after its headers."""
        end = self.stdout.find(b"\r\n\r\n")
        if end < 0:
            raise ProtocolError("response without a header block: %r" % self.stdout[:200])
        return self.stdout[:end].split(b"\r\n"), self.stdout[end + 4:]


def record(record_type, request_id, content=b""):
    """One record; content longer than a record holds must be split by the caller."""
    if len(content) > MAX_CONTENT:
        raise ValueError("record content too long")
    padding = (8 - len(content) % 8) % 8
    return HEADER.pack(FCGI_VERSION_1, record_type, request_id, len(content), padding, 0) + content + b"\0" * padding


def encode_length(length):
    if length < 128:
        return bytes([length])
    return struct.pack(">I", length | 0x80000000)


def encode_params(params):
    out = bytearray()
    for name, value in params.items():
        name = name.encode() if isinstance(name, str) else name
        value = value.encode() if isinstance(value, str) else value
        out += encode_length(len(name)) + encode_length(len(value)) + name + value
    return bytes(out)


def stream_records(record_type, request_id, data):
    """The records of one stream, closed by the empty record that ends it."""
    out = bytearray()
    for start in range(0, len(data), MAX_CONTENT):
        out += record(record_type, request_id, data[start:start + MAX_CONTENT])
    out += record(record_type, request_id)
    return bytes(out)


def read_exactly(sock, count):
    data = bytearray()
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise ProtocolError("connection closed after %d of %d bytes" % (len(data), count))
        data += chunk
    return bytes(data)


def request(address, params, stdin=b"", request_id=1, timeout=10.0):
    """Sends one request to the application at (host, port) and returns its Response."""
    with socket.create_connection(address, timeout=timeout) as sock:
        begin = struct.pack(">HB5x", FCGI_RESPONDER, 0)  # role, flags (no kept connection)
        message = record(FCGI_BEGIN_REQUEST, request_id, begin)
        message += stream_records(FCGI_PARAMS, request_id, encode_params(params))
        message += stream_records(FCGI_STDIN, request_id, stdin)
        sock.sendall(message)

        stdout = bytearray()
        stderr = bytearray()
        while True:
            version, record_type, rid, length, padding, _ = HEADER.unpack(read_exactly(sock, HEADER.size))
            content = read_exactly(sock, length + padding)[:length]
            if version != FCGI_VERSION_1:
                raise ProtocolError("record of version %d" % version)
            if rid != request_id:
                raise ProtocolError("record for request %d, expected %d" % (rid, request_id))
            if record_type == FCGI_STDOUT:
                stdout += content
            elif record_type == FCGI_STDERR:
                stderr += content
            elif record_type == FCGI_END_REQUEST:
                if length != 8:
                    raise ProtocolError("FCGI_END_REQUEST of %d bytes" % length)
                app_status, protocol_status = struct.unpack(">IB3x", content)
                return Response(bytes(stdout), bytes(stderr), app_status, protocol_status)
            else:
                raise ProtocolError("unexpected record type %d" % record_type)
