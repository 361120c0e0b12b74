#!/usr/bin/env python3
"""Every kind of engine configuration that `brisvane config` writes for the
nodes of the real subscription lists, checked by tools that share no code
with the builder.

For each list of LISTS that yields nodes, the program itself builds the batch
configuration, the proxy and TUN configurations, and both again with each of
two second-hop WireGuard endpoints (a WARP-like one with reserved bytes and
an imported one with a preshared key); the two blocking configurations are
built once. Each configuration is saved under WORK and given to every check:

- the engine's public JSON Schema (draft 2020-12), through python3-jsonschema;
- with --engine, that engine's own `check -c FILE`.

A problem inside "outbounds" is traced to its node. Two kinds of rejection
are not faults and are tolerated and counted: the schema wants a vless/vmess
"uuid" in RFC 4122 form, while the engine takes any text (it turns a
non-UUID into a UUIDv5); and the engine refuses a node whose own values
break its rules (a shadowsocks method it does not know, a bad REALITY key),
which the batch harness is built to take out before a batch starts. Any
other problem fails the run, among them every refusal of the engine that
names no node.

    config_check.py --brisvane build/bin/brisvane \\
        --schema tests/data/sing-box-schema/schema.json \\
        --lists tests/data/subscriptions --work /tmp/configs [--engine ENGINE]
"""
import argparse
import concurrent.futures
import json
import os
import pathlib
import re
import subprocess
import sys

try:
    import jsonschema
except ImportError:
    print("нет модуля jsonschema: поставьте python3-jsonschema (scripts/install-deps.sh)", file=sys.stderr)
    sys.exit(1)

# Endpoints of the second hop as the profile writes them: tag "hop2", detour "auto".
SECOND_HOPS = {
    "warp": {
        "type": "wireguard", "tag": "hop2", "mtu": 1280,
        "address": ["172.16.0.2/32", "2606:4700:110:8a36::2/128"],
        "private_key": "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=",
        "peers": [{
            "address": "engage.cloudflareclient.com", "port": 2408,
            "public_key": "bmXOC+F1FxEMF9dyiK2H5/1SUtzH0JuVo51h2wPfgyo=",
            "allowed_ips": ["0.0.0.0/0", "::/0"], "persistent_keepalive_interval": 25,
            "reserved": [78, 135, 76],
        }],
        "detour": "auto",
    },
    "import": {
        "type": "wireguard", "tag": "hop2", "mtu": 1200,
        "address": ["10.2.0.2/32", "fd00::2/128"],
        "private_key": "kFdIR8PEGSO9sUPgSa8wpuGJbmKJzJ4CKlvLmd6CW2c=",
        "peers": [{
            "address": "3fff::1", "port": 51820,
            "public_key": "Q1QxGEiGmbnxfGrCcEvNA9Id/ivvS9DWB8zM5R1zuE4=",
            "allowed_ips": ["0.0.0.0/0", "::/0"], "persistent_keepalive_interval": 25,
            "pre_shared_key": "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=",
        }],
        "detour": "auto",
    },
}

# (label, arguments after the list). In a working configuration outbound 0
# is the urltest group, so node i stands at i + 1; in a batch at i.
LIST_KINDS = [("batch", ["batch"], 0), ("proxy", ["proxy"], 1), ("tun", ["tun"], 1)] + [
    (f"{mode}+{hop}", [mode, "--second-hop", f"{{work}}/second-hop-{hop}.json"], 1)
    for mode in ("proxy", "tun") for hop in SECOND_HOPS
]
BLOCKING_KINDS = [("blocking", ["blocking"]), ("blocking-tun", ["blocking", "--mode", "tun"])]

UUID_TOLERATED = "uuid не по RFC 4122: схема строже движка, который берёт любой текст (как UUIDv5)"


class Problem:
    def __init__(self, check, message, outbound=None, tolerated=None):
        self.check = check
        self.message = message
        self.outbound = outbound  # index in "outbounds", when the check names one
        self.tolerated = tolerated  # why it is not a fault, or None


class SchemaCheck:
    name = "схема"

    def __init__(self, schema_path):
        schema = json.loads(pathlib.Path(schema_path).read_text(encoding="utf-8"))
        jsonschema.Draft202012Validator.check_schema(schema)
        self.validator = jsonschema.Draft202012Validator(schema)
        # One validator per outbound type, to say why an outbound fits none.
        defs = schema["$defs"]
        self.by_type = {}
        for ref in defs["Outbound"]["anyOf"]:
            definition = defs[ref["$ref"].rsplit("/", 1)[1]]
            kind = definition.get("properties", {}).get("type", {}).get("const")
            self.by_type[kind] = jsonschema.Draft202012Validator({**definition, "$defs": defs})
        # A validator that let everything through would make every run pass.
        for wrong in ({"route": {"final": "auto", "bogus": 1}},
                      {"outbounds": [{"type": "direct", "tag": "direct", "server_port": 1}]}):
            if self.validator.is_valid(wrong):
                raise SystemExit(f"схема не отвергает {json.dumps(wrong)}: проверка ничего бы не проверила")

    def __call__(self, path, config):
        problems = []
        for error in self.validator.iter_errors(config):
            where = list(error.absolute_path)
            if len(where) == 2 and where[0] == "outbounds":
                problems.append(self._outbound_problem(where[1], config["outbounds"][where[1]]))
            else:
                problems.append(Problem(self.name, f"{_path(where)}: {error.message}"))
        return problems

    def _outbound_problem(self, index, outbound):
        validator = self.by_type.get(outbound.get("type"))
        errors = list(validator.iter_errors(outbound)) if validator else []
        if not errors:
            return Problem(self.name, f"тип {outbound.get('type')!r} не подходит ни под одну схему", index)
        reasons = "; ".join(f"{_path(list(e.absolute_path))}: {_short(e.message)}" for e in errors)
        tolerated = all(
            e.validator == "pattern" and list(e.absolute_path) == ["uuid"] and outbound["type"] in ("vless", "vmess")
            for e in errors)
        return Problem(self.name, reasons, index, UUID_TOLERATED if tolerated else None)


ENGINE_REFUSES_NODE = ("движок отказывает самому узлу (значение, которое схема не проверяет); "
                       "проверка партии убирает такие узлы, как задумано")


class EngineCheck:
    """The engine's offline check. It names the first fault only, so a
    configuration is checked again without each outbound it names, until it
    is accepted: every refused node is found, and a refusal that names no
    node (the builder's own part of the configuration) is a fault."""
    name = "check движка"
    OUTBOUND = re.compile(r"outbounds?\[(\d+)\]")

    def __init__(self, engine):
        self.engine = engine

    def _check(self, path, config):
        path.write_text(json.dumps(config, ensure_ascii=False), encoding="utf-8")
        run = subprocess.run([self.engine, "check", "-c", str(path)], capture_output=True, text=True)
        if run.returncode == 0:
            return None, None
        # The engine prints one FATAL line; a value it quotes may itself hold
        # line breaks (a method name decoded from junk), so the index is
        # looked for in the whole text, as the harness does.
        text = re.sub(r"\x1b\[[0-9;]*m", "", run.stderr).strip()
        message = text.splitlines()[0] if text else f"код выхода {run.returncode}"
        found = self.OUTBOUND.search(text)
        return message, int(found.group(1)) if found else None

    def __call__(self, path, config):
        problems = []
        trial = json.loads(json.dumps(config))
        original = list(range(len(trial.get("outbounds", []))))  # index in `config` of each outbound left
        trial_path = path.with_suffix(".engine-check.json")
        for _ in range(len(original) + 1):
            message, index = self._check(trial_path, trial)
            if message is None:
                break
            named_node = index is not None and 0 <= index < len(original) and \
                trial["outbounds"][index].get("type") not in ("urltest", "direct", "selector", "block")
            if not named_node:
                problems.append(Problem(self.name, message))
                break
            problems.append(Problem(self.name, message, original[index], ENGINE_REFUSES_NODE))
            del trial["outbounds"][index]
            del original[index]
        trial_path.unlink(missing_ok=True)
        return problems


def _path(parts):
    return ".".join(map(str, parts)) or "(корень)"


def _short(text, limit=200):
    return text if len(text) <= limit else text[:limit] + "…"


def run_brisvane(brisvane, args):
    run = subprocess.run([*brisvane, *args], capture_output=True)
    return run.returncode, run.stdout.decode("utf-8"), run.stderr.decode("utf-8", "replace")


def check_list(brisvane, checks, work, list_path):
    """(node count, configurations checked, node findings, other findings) of one list."""
    code, out, err = run_brisvane(brisvane, ["parse", str(list_path)])
    if code != 0:
        return 0, 0, [], [f"{list_path.name}: brisvane parse завершился с кодом {code}: {err.strip()}"]
    nodes = [json.loads(line)["node"] for line in out.splitlines()]
    if not nodes:
        return 0, 0, [], []
    findings, other, configs = {}, [], 0
    for label, kind_args, first_node in LIST_KINDS:
        args = [a.replace("{work}", str(work)) for a in kind_args]
        code, out, err = run_brisvane(brisvane, ["config", args[0], str(list_path), *args[1:]])
        if code != 0:
            other.append(f"{list_path.name} {label}: brisvane config завершился с кодом {code}: {err.strip()}")
            continue
        config = json.loads(out)
        placed = [dict(o) for o in config["outbounds"][first_node:first_node + len(nodes)]]
        for outbound in placed:
            outbound.pop("tag", None)
        if placed != [n["outbound"] for n in nodes]:
            other.append(f"{list_path.name} {label}: узлы стоят в outbounds не по порядку списка")
            continue
        path = work / f"{list_path.name}.{label}.json"
        path.write_text(out, encoding="utf-8")
        configs += 1
        for check in checks:
            for problem in check(path, config):
                node = None if problem.outbound is None else problem.outbound - first_node
                if node is None or not 0 <= node < len(nodes):
                    other.append(f"{list_path.name} {label}, {problem.check}: {problem.message}")
                    continue
                key = (node, problem.check, problem.message)
                entry = findings.setdefault(key, {"node": node, "problem": problem, "kinds": []})
                entry["kinds"].append(label)
    rows = []
    for entry in findings.values():
        node, problem = nodes[entry["node"]], entry["problem"]
        rows.append((list_path.name, entry["node"], f"{node['protocol']} {node['server']}:{node['port']}",
                     problem, entry["kinds"]))
    return len(nodes), configs, rows, other


def make_checks(args):
    checks = [SchemaCheck(args.schema)]
    if args.engine:
        checks.append(EngineCheck(args.engine))
    return checks


_WORKER = {}


def _start_worker(args):
    _WORKER["args"] = args
    _WORKER["checks"] = make_checks(args)


def _check_list_in_worker(list_path):
    args = _WORKER["args"]
    return check_list(args.brisvane, _WORKER["checks"], args.work, list_path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--brisvane", required=True)
    parser.add_argument("--schema", required=True)
    parser.add_argument("--lists", required=True, type=pathlib.Path)
    parser.add_argument("--work", required=True, type=pathlib.Path)
    parser.add_argument("--engine", help="an engine whose `check -c FILE` must accept every configuration")
    parser.add_argument("--emulator", action="append", default=[],
                        help="runs brisvane through this program (repeat for its arguments), e.g. wine")
    args = parser.parse_args()
    args.brisvane = [*args.emulator, args.brisvane]

    checks = make_checks(args)

    args.work.mkdir(parents=True, exist_ok=True)
    for hop, endpoint in SECOND_HOPS.items():
        (args.work / f"second-hop-{hop}.json").write_text(json.dumps(endpoint, indent=2), encoding="utf-8")

    lists = sorted(p for p in args.lists.iterdir() if p.is_file() and p.suffix != ".md")
    node_count, config_count, rows, other, empty = 0, 0, [], [], []
    # Validation is pure Python: one process per list, each with checks of its own.
    workers = min(6, os.cpu_count() or 1)
    with concurrent.futures.ProcessPoolExecutor(workers, initializer=_start_worker, initargs=(args,)) as pool:
        results = pool.map(_check_list_in_worker, lists)
        for list_path, (nodes, configs, list_rows, list_other) in zip(lists, results):
            node_count += nodes
            config_count += configs
            rows += list_rows
            other += list_other
            if nodes == 0 and not list_other:
                empty.append(list_path.name)

    for label, kind_args in BLOCKING_KINDS:
        code, out, err = run_brisvane(args.brisvane, ["config", *kind_args])
        if code != 0:
            other.append(f"{label}: brisvane config завершился с кодом {code}: {err.strip()}")
            continue
        path = args.work / f"{label}.json"
        path.write_text(out, encoding="utf-8")
        config_count += 1
        for check in checks:
            other += [f"{label}, {p.check}: {p.message}" for p in check(path, json.loads(out))]

    kinds = ", ".join(label for label, _, _ in LIST_KINDS)
    print(f"проверки: {', '.join(c.name for c in checks)}")
    print(f"списков с узлами: {len(lists) - len(empty)}, узлов: {node_count}, конфигураций: {config_count} "
          f"({kinds} на каждый список; blocking в режимах proxy и tun)")
    if empty:
        print(f"списки без узлов (пропущены): {', '.join(empty)}")

    faults = [r for r in rows if r[3].tolerated is None]
    tolerated = [r for r in rows if r[3].tolerated is not None]
    by_reason = {}
    for row in tolerated:
        by_reason.setdefault(row[3].tolerated, []).append(row)
    for reason, group in by_reason.items():
        print(f"\nдопустимо ({reason}): {len(group)} узлов")
        for name, index, endpoint, problem, found_in in group:
            print(f"  {name} #{index} {endpoint}: {problem.message}")
    if faults:
        print(f"\nузлы с ошибками: {len(faults)}")
        for name, index, endpoint, problem, found_in in faults:
            print(f"  {name} #{index} {endpoint} [{problem.check}; {', '.join(found_in)}]: {problem.message}")
    if other:
        print(f"\nдругие ошибки: {len(other)}")
        for line in other:
            print(f"  {line}")
    failed = bool(faults or other)
    print(f"\nитог: {'есть ошибки' if failed else 'ошибок нет'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
