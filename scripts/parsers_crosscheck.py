#!/usr/bin/env python3
"""Cross-check of the share-link reader against an independent reading.

The functions below apply the reader's rules through Python's own urllib.parse
(urlsplit, unquote, parse_qsl), base64 and json modules, which are what most
publishers test their links with. For each file given, the script compares
`brisvane parse FILE --source SOURCE` line by line with the same lines made
here and reports the files that differ.

    scripts/parsers_crosscheck.py build/bin/brisvane tests/data/subscriptions/*

The unit tier runs it on the real lists (unit_links_parsers_crosscheck).

One deliberate addition to the plain rules: a byte-order mark that starts the
text (or the decoded blob) is dropped, here and in the reader.

Known differences, none met in real lists: Python's json accepts NaN,
Infinity and integers beyond 64 bits, which the C++ reader refuses or reads
as reals; lone surrogate escapes are refused on both sides (here explicitly).
"""
import base64, hashlib, json, subprocess, sys
from urllib.parse import urlsplit, unquote, parse_qsl

def _b64(s):
    s = s.strip().replace("-", "+").replace("_", "/")
    s += "=" * (-len(s) % 4)
    return base64.b64decode(s)

TRUE = ("1", "true", "yes")
def _true(v): return str(v).lower() in TRUE

def _tls_block(p, server):
    sec = (p.get("security") or "none").lower()
    if sec not in ("tls", "reality", "xtls"):
        return None
    t = {"enabled": True,
         "server_name": p.get("sni") or p.get("host") or server,
         "insecure": _true(p.get("allowInsecure", "")) or _true(p.get("insecure", ""))}
    alpn = p.get("alpn")
    if alpn:
        t["alpn"] = [a for a in alpn.split(",") if a]
    fp = p.get("fp")
    if fp:
        t["utls"] = {"enabled": True, "fingerprint": fp}
    if sec == "reality":
        if not fp:
            t["utls"] = {"enabled": True, "fingerprint": "chrome"}
        t["reality"] = {"enabled": True, "public_key": p.get("pbk") or "", "short_id": p.get("sid") or ""}
    return t

def _transport(p, server):
    kind = (p.get("type") or "tcp").lower()
    host = p.get("host") or server
    path = unquote(p.get("path") or "/")
    if kind in ("ws", "websocket"):
        t = {"type": "ws", "path": path, "headers": {"Host": host}}
        if p.get("ed"):
            t["max_early_data"] = int(p["ed"])
            t["early_data_header_name"] = "Sec-WebSocket-Protocol"
        return t
    if kind == "grpc":
        return {"type": "grpc", "service_name": p.get("serviceName") or path.strip("/")}
    if kind in ("h2", "http"):
        return {"type": "http", "host": [host], "path": path}
    if kind == "httpupgrade":
        return {"type": "httpupgrade", "host": host, "path": path}
    return None

def _field(d, k, default=""):
    v = d.get(k)
    return default if v is None else str(v)

def _qs(query):
    out = {}
    for k, v in parse_qsl(query):
        out.setdefault(k, v)
    return out

def _url(uri):
    u = urlsplit(uri)
    host = u.hostname
    port = u.port
    user = unquote(u.netloc.rpartition("@")[0])
    return u, host, port, user, _qs(u.query), unquote(u.fragment)

def _attach(ob, p, server):
    tls = _tls_block(p, server)
    if tls: ob["tls"] = tls
    tr = _transport(p, server)
    if tr: ob["transport"] = tr
    return ob

def _parse_vmess(uri):
    raw = _b64(uri[8:])
    data = json.loads(raw.decode("utf-8-sig"))
    json.dumps(data, ensure_ascii=False).encode("utf-8")  # lone surrogates: refused, as the C++ JSON reader does
    server = _field(data, "add").strip()
    port = int(_field(data, "port") or 0)
    uuid = _field(data, "id").strip()
    if not server or not port or not uuid:
        return None
    if not 1 <= port <= 65535:
        return None
    p = {"security": _field(data, "tls") or "none", "sni": _field(data, "sni"), "host": _field(data, "host"),
         "path": _field(data, "path") or "/", "type": _field(data, "net") or "tcp", "alpn": _field(data, "alpn"),
         "fp": _field(data, "fp"), "serviceName": _field(data, "path").strip("/")}
    ob = {"type": "vmess", "server": server, "server_port": port, "uuid": uuid,
          "security": _field(data, "scy") or "auto", "alter_id": int(_field(data, "aid") or 0)}
    _attach(ob, p, server)
    return ("vmess", server, port, _field(data, "ps") or f"{server}:{port}", ob)

def _parse_vless(uri):
    u, host, port, user, q, label = _url(uri)
    if not host or not port or not u.username:
        return None
    ob = {"type": "vless", "server": host, "server_port": port, "uuid": user}
    if q.get("flow"):
        ob["flow"] = q["flow"]
    _attach(ob, q, host)
    return ("vless", host, port, label or f"{host}:{port}", ob)

def _parse_trojan(uri):
    u, host, port, user, q, label = _url(uri)
    if not host or not port or not u.username:
        return None
    if "security" not in q:
        q["security"] = "tls"
    ob = {"type": "trojan", "server": host, "server_port": port, "password": user}
    _attach(ob, q, host)
    return ("trojan", host, port, label or f"{host}:{port}", ob)

def _parse_ss(uri):
    body = uri[5:]
    label = ""
    if "#" in body:
        body, label = body.split("#", 1)
    if "?" in body:
        body, query = body.split("?", 1)
        if "plugin=" in query:
            return None
    if "@" in body:
        userinfo, hostport = body.rsplit("@", 1)
        try:
            decoded = _b64(userinfo).decode("utf-8", "replace")
        except Exception:
            decoded = unquote(userinfo)
        method, _, password = decoded.partition(":")
    else:
        decoded = _b64(body).decode("utf-8", "replace")
        userinfo, _, hostport = decoded.rpartition("@")
        method, _, password = userinfo.partition(":")
    host, _, port_text = hostport.rpartition(":")
    host = host.strip("[]")
    if not host or not (port_text.isascii() and port_text.isdigit()) or not method or not password:
        return None
    port = int(port_text)
    if not 1 <= port <= 65535:
        return None
    ob = {"type": "shadowsocks", "server": host, "server_port": port, "method": method, "password": password}
    return ("shadowsocks", host, port, unquote(label) or f"{host}:{port}", ob)

def _parse_hysteria2(uri):
    u, host, port, user, q, label = _url(uri)
    if not host or not port:
        return None
    ob = {"type": "hysteria2", "server": host, "server_port": port,
          "password": user or q.get("auth") or "",
          "tls": {"enabled": True, "server_name": q.get("sni") or host, "insecure": _true(q.get("insecure", ""))}}
    if q.get("obfs-password"):
        ob["obfs"] = {"type": "salamander", "password": q["obfs-password"]}
    return ("hysteria2", host, port, label or f"{host}:{port}", ob)

PARSERS = {"vmess": _parse_vmess, "vless": _parse_vless, "trojan": _parse_trojan, "ss": _parse_ss,
           "hysteria2": _parse_hysteria2, "hy2": _parse_hysteria2}
def parse_uri(uri, source=""):
    uri = uri.strip()
    scheme = uri.split("://", 1)[0].lower()
    reader = PARSERS.get(scheme)
    if reader is None:
        return None
    try:
        r = reader(uri)
    except Exception:
        return None
    if r is None:
        return None
    return r + (source,)

def parse_blob(text, source=""):
    text = text.removeprefix("\ufeff").strip()
    if text and "://" not in text[:2048]:
        try:
            text = _b64(text).decode("utf-8", "replace").removeprefix("\ufeff")
        except Exception:
            pass
    nodes = []
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        n = parse_uri(line, source)
        if n:
            nodes.append(n)
    return nodes

def node_key(ob):
    return hashlib.sha1(json.dumps(ob, sort_keys=True, ensure_ascii=False).encode()).hexdigest()[:16]

def describe(n):
    protocol, server, port, name, ob, source = n
    tls = ob.get("tls")
    tls_on = isinstance(tls, dict) and tls.get("enabled") is True
    reality_on = tls_on and isinstance(tls.get("reality"), dict) and tls["reality"].get("enabled") is True
    security = "none" if not tls_on else ("reality" if reality_on else "tls")
    if protocol == "vless" and not tls_on:
        protection = "none"
    elif tls_on and tls.get("insecure") is True and not reality_on:
        protection = "unverified"
    else:
        protection = "ok"
    tr = ob.get("transport")
    transport = tr.get("type", "tcp") if isinstance(tr, dict) else "tcp"
    return {"key": node_key(ob), "protection": protection, "security": security, "transport": transport,
            "endpoint": f"{server}:{port}",
            "node": {"protocol": protocol, "server": server, "port": port, "name": name, "outbound": ob,
                     "source": source}}


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    binary, files = sys.argv[1], sys.argv[2:]
    failed = 0
    for path in files:
        source = "https://lists.example/" + path.rsplit("/", 1)[-1]
        text = open(path, "rb").read().decode("utf-8", "replace")
        expected = [json.dumps(describe(n), ensure_ascii=False) for n in parse_blob(text, source)]
        run = subprocess.run([binary, "parse", path, "--source", source], capture_output=True, check=True)
        got = run.stdout.decode("utf-8").splitlines()
        if got == expected:
            print(f"same  {len(got):6d} nodes  {path}")
        else:
            failed += 1
            first = next((i for i, (a, b) in enumerate(zip(expected, got)) if a != b), min(len(expected), len(got)))
            print(f"DIFF  {len(expected)} expected, {len(got)} printed, first difference at node {first}  {path}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
