# The set-up commands of the README.
#   make test   bootstrap, configure, build, run every test
#   make run    bootstrap, configure, build what it runs, start the server in the foreground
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

# What `make run` starts and what the README's lines beside it call: the
# server, the registry tool and the Python client of scripts/call_server.
# The rest, tests included, is built by `make build` and `make test`.
RUN_TARGETS := server reg idl_python_peer

run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	@BUILD=$(BUILD) scripts/run_server

clean:
	@rm -rf $(BUILD)
