#!/usr/bin/env python3
"""Lays out the Windows release folder and its zip.

    scripts/dist-windows.py BUILD_DIR DIST_DIR

DIST_DIR/brisvane-windows-x64/ gets brisvane.exe (stripped of its debug
information), cacert.pem (the carried root bundle, as the build made it)
and ПРОЧТИ.txt; DIST_DIR/brisvane-windows-x64.zip holds that folder.
"""
import pathlib
import shutil
import subprocess
import sys
import zipfile

NAME = "brisvane-windows-x64"

README = """brisvane — поиск работающего бесплатного прокси

brisvane собирает ссылки на прокси-серверы (vmess, vless, trojan,
shadowsocks, hysteria2) из публичных списков подписок, проверяет каждый
настоящим трафиком через движок sing-box и подключает компьютер через
лучшие из них.

Это командная строка. Откройте в этой папке «Терминал» (или PowerShell)
и начните с двух команд:

  .\\brisvane.exe setup    скачать движок sing-box, проверить его и показать версию
  .\\brisvane.exe fetch    скачать списки узлов и показать, сколько узлов в каждом

Все команды: .\\brisvane.exe --help

Файлы программы (настройки, результаты, журнал run\\brisvane.log) лежат в
папке %LOCALAPPDATA%\\brisvane; другую папку можно задать переменной
окружения BRISVANE_HOME. Файл cacert.pem рядом с программой — корневые
сертификаты, которым она доверяет; не удаляйте его.
"""


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    build = pathlib.Path(sys.argv[1])
    dist = pathlib.Path(sys.argv[2])
    folder = dist / NAME
    if folder.exists():
        shutil.rmtree(folder)
    folder.mkdir(parents=True)

    exe = build / "bin" / "brisvane.exe"
    bundle = build / "bin" / "cacert.pem"
    for needed in (exe, bundle):
        if not needed.is_file():
            print(f"нет {needed}: сначала make windows", file=sys.stderr)
            return 1
    subprocess.run(["x86_64-w64-mingw32-strip", "-o", str(folder / "brisvane.exe"), str(exe)], check=True)
    shutil.copyfile(bundle, folder / "cacert.pem")
    # Notepad takes UTF-8 with a byte-order mark and CR LF lines on every Windows 10.
    text = README.replace("\n", "\r\n")
    (folder / "ПРОЧТИ.txt").write_bytes(b"\xef\xbb\xbf" + text.encode("utf-8"))

    archive = dist / f"{NAME}.zip"
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as out:
        for path in sorted(folder.iterdir()):
            out.write(path, f"{NAME}/{path.name}")
    print(f"{folder}\n{archive} ({archive.stat().st_size} байт)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
