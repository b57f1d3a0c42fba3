# The set-up commands of the README.
#   make test   bootstrap, configure, build, run every test
#   make run    bootstrap, configure, build, start the server in the foreground
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The tree builds without warnings; keep it so.
WERROR ?= ON

export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: all bootstrap configure build test run clean

all: build

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake -S . -B $(BUILD) -G Ninja -DVELMOR_WERROR=$(WERROR) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

run: build
	@BUILD=$(BUILD) scripts/run_server

clean:
	@rm -rf $(BUILD)
