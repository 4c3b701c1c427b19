# Two commands do everything: `make run` and `make test`.
BUILD ?= build
PORT ?= 8080

.PHONY: all deps ui cxx build run test bench clean

all: build

deps:
	@scripts/deps.sh

ui: deps
	npx vite build --logLevel warn

cxx: deps ui
	@[ -f $(BUILD)/build.ninja ] || cmake -G Ninja -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	ninja -C $(BUILD)

build: deps ui cxx

run: build
	@PORT=$(PORT) scripts/run.sh

test: build
	@scripts/test.sh

bench: build
	@scripts/bench.sh

clean:
	rm -rf $(BUILD) dist
