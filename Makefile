# Two commands do everything: `make run` and `make test`.
#   make test               every suite (scripts/test.sh runs the independent ones at once)
#   make test AREA=catalog  one area: its C++, unit, black-box and end-to-end tests
#   make test-quick         the interface's unit tests and the service's black-box tests on SQLite
BUILD ?= build
PORT ?= 8080
AREA ?=

.PHONY: all deps ui cxx service-bin build run test test-quick bench format lint clean

all: build

deps:
	@scripts/deps.sh

# The interface is built again only when one of its inputs changed: a file under ui/, the vite
# configuration, the package files (not its unit tests). An unchanged dist/ leaves the host's asset table (and so the
# host's link) alone.
UI_INPUTS := $(shell find ui -type f ! -name '*.test.ts' 2>/dev/null) $(wildcard vite.config.ts vite.prerender.ts tsconfig.json package.json package-lock.json)

dist/index.html: $(UI_INPUTS) | deps
	npx vite build --logLevel warn
	@touch $@

ui: dist/index.html

cxx: deps ui
	@[ -f $(BUILD)/build.ninja ] || cmake -G Ninja -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	ninja -C $(BUILD)

# The service alone (what the black-box tests need).
service-bin: deps
	@[ -f $(BUILD)/build.ninja ] || cmake -G Ninja -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	ninja -C $(BUILD) orv-service orv-market

build: deps ui cxx

run: build
	@PORT=$(PORT) MARKET=$(MARKET) AGENT=$(AGENT) scripts/run.sh

test: build
	@ORV_TEST_AREA=$(AREA) scripts/test.sh

test-quick: service-bin
	@ORV_TEST_SUITES="unit service" scripts/test.sh

bench: build
	@scripts/bench.sh

format:
	@scripts/format.sh

lint:
	@scripts/lint.sh

clean:
	rm -rf $(BUILD) dist
