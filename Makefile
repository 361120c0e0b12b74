# The two commands of the README: `make run` and `make test`.
# Each installs what is missing, configures, builds, then runs.

JOBS ?= $(shell nproc)

# ccache hits across clones of the repository (CI builds a fresh clone in
# another folder each run): paths below the clone are hashed relative to
# it, and the build folder's own path is left out of the hash of objects
# with debug information.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)
# One wine server serves every Windows test program at once; past about
# eight of them they queue for it, and on a busy machine the time limits
# of the network tests run out (15 at once with six busy cores: three
# failures in 5 min 56 s; 8 at once: none, in 3 min 54 s).
WINE_JOBS ?= $(shell j=$(JOBS); [ "$$j" -gt 8 ] && j=8; echo "$$j")

.PHONY: run test build deps configure demo test-asan test-tsan fuzz-smoke lint ci clean \
        windows windows-deps test-windows dist-windows

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake --preset release >/dev/null

build: configure
	@cmake --build --preset release -j $(JOBS)

# The main job, on any machine, with or without internet: the demo below.
# `build/bin/brisvane --help` lists the commands for the real world.
run: demo

# The unit tier again under the zones farthest ahead of UTC (+14) and behind
# it (-11): a date made through local time is a day off in one of them. A
# zone that is not installed would silently read as UTC, hence the check.
TEST_ZONES := Pacific/Kiritimati Pacific/Pago_Pago
test: build
	@ctest --test-dir build $(CTEST_FLAGS)
	@for tz in $(TEST_ZONES); do \
	  [ -f /usr/share/zoneinfo/$$tz ] || { echo "нет часового пояса $$tz (пакет tzdata)"; exit 1; }; \
	  echo "== модульные тесты при TZ=$$tz"; \
	  TZ=$$tz ctest --test-dir build $(CTEST_FLAGS) -L unit || exit 1; \
	done

# The whole pipeline on a machine without internet: a lab world on loopback
# plays the outside world (subscription lists, node servers, geolocation,
# repository search, the engine's release), and brisvane-lab, the same
# command line pointed at it, installs the engine, scans, ranks, connects
# through the best pool once traffic has passed through it (browser-only:
# the desktop's proxy is left alone), watches the connection while the
# world's control channel kills the pool's nodes, so that the watch moves to
# another pool, and disconnects. The data folder is build/demo/home; the connection and the
# world stop when the demo ends, however it ends.
DEMO_DIR := build/demo
demo: build
	@rm -rf $(DEMO_DIR) && mkdir -p $(DEMO_DIR)
	@set -e; \
	build/bin/brisvane-lab-world --description $(DEMO_DIR)/world.json 2>$(DEMO_DIR)/world.log & world=$$!; \
	lab="build/bin/brisvane-lab --world $(DEMO_DIR)/world.json"; \
	export BRISVANE_HOME="$(CURDIR)/$(DEMO_DIR)/home"; \
	trap '$$lab disconnect >/dev/null 2>&1 || true; kill $$world 2>/dev/null || true; wait $$world 2>/dev/null || true' EXIT; \
	for i in $$(seq 600); do [ -f $(DEMO_DIR)/world.json ] || ! kill -0 $$world 2>/dev/null && break; sleep 0.1; done; \
	[ -f $(DEMO_DIR)/world.json ] || { echo "лабораторный мир не поднялся:"; cat $(DEMO_DIR)/world.log; exit 1; }; \
	echo "== brisvane setup"; $$lab setup; \
	echo "== brisvane scan"; $$lab scan; \
	echo "== brisvane best"; $$lab best; \
	echo "== brisvane connect --browser-only"; $$lab connect --browser-only; \
	echo "== brisvane status"; $$lab status; \
	echo "== brisvane watch --browser-only: узлы пула гасятся через канал управления мира"; \
	$$lab --watch-interval 2 watch --browser-only >$(DEMO_DIR)/watch.log 2>&1 & watcher=$$!; \
	for i in $$(seq 300); do grep -q "Слежу за подключением" $(DEMO_DIR)/watch.log && break; sleep 0.1; done; \
	pool=$$(grep -o '"endpoint": "[^"]*"' $(DEMO_DIR)/home/run/session.json | cut -d'"' -f4); \
	build/bin/brisvane-lab-world control --description $(DEMO_DIR)/world.json kill $$pool; \
	for i in $$(seq 900); do grep -q "переключился на\|интернет перекрыт" $(DEMO_DIR)/watch.log && break; sleep 0.1; done; \
	kill -INT $$watcher; wait $$watcher || true; cat $(DEMO_DIR)/watch.log; \
	echo "== brisvane disconnect"; $$lab disconnect; \
	echo "== данные в $(DEMO_DIR)/home (results.json, run/brisvane.log)"

# Unit and integration tiers under AddressSanitizer + UndefinedBehaviorSanitizer.
test-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --test-dir build/asan $(CTEST_FLAGS) -L 'unit|integration'

# The threaded units under ThreadSanitizer.
test-tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@ctest --test-dir build/tsan $(CTEST_FLAGS) -L 'unit|integration'

# The Windows build, cross-compiled with mingw-w64 into build/windows-release/:
# every executable and every unit and integration test as a static x86-64
# Windows program. The third-party parts are built once into
# build/windows-deps/ (OpenSSL from Debian's sources, GoogleTest).
windows-deps:
	@scripts/install-deps.sh windows
	@JOBS=$(JOBS) scripts/build-windows-deps.sh

windows: windows-deps
	@cmake --preset windows-release >/dev/null
	@cmake --build --preset windows-release -j $(JOBS)

# The unit and integration tiers as Windows programs under wine64, in a wine
# prefix of the build tree (made first, before test discovery needs it),
# at most WINE_JOBS at once. The per-test limit is far above any test's
# time; it only keeps a wine hang from holding CI.
test-windows: windows
	@scripts/wine-run.sh build/windows-release/wine-prefix
	@ctest --test-dir build/windows-release --output-on-failure -j $(WINE_JOBS) --timeout 300 -L 'unit|integration'

# build/dist/brisvane-windows-x64/ and its zip: brisvane.exe, cacert.pem, ПРОЧТИ.txt.
dist-windows: windows
	@python3 scripts/dist-windows.py build/windows-release build/dist

# Each fuzz target briefly, seeded with the kept regression inputs.
FUZZ_SECONDS ?= 20
fuzz-smoke: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@scripts/fuzz.sh $(FUZZ_SECONDS)

# The include direction between the layers, the shapes of coroutine code
# that GCC 12 compiles wrongly, then clang-tidy over every source of src/
# (warnings fail the run), on the release tree's compile commands.
lint: build
	@scripts/check_includes.py --layers build/layers.json
	@scripts/check_coroutines.py
	@run-clang-tidy-14 -p build -j $(JOBS) -quiet "$(CURDIR)/src/.*\.cpp" >build/clang-tidy.log 2>&1 || true
	@if grep -qE "(warning|error):" build/clang-tidy.log; then \
	  sed 's/\x1b\[[0-9;]*m//g' build/clang-tidy.log | grep -E "(warning|error):" | sort -u; \
	  echo "clang-tidy found the above (whole output: build/clang-tidy.log)"; exit 1; fi

ci: test test-windows lint test-asan test-tsan fuzz-smoke

clean:
	rm -rf build
