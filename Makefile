# Zarvik kernel loader.
#   make                         target objects, host tools, object sizes
#   make test                    set-up, every build, every test
#   make image KERNEL=file       build/image/loader.bin and loader.elf
#   make run [KERNEL=file]       build an image and boot it on the emulated board
#   make bench                   instruction and size figures
#   make fuzz [FUZZ_SECONDS=n] [FUZZ_JOBS=n]
#                                fuzz the boot sequence (clang, libFuzzer)

CROSS_COMPILE ?= mips-linux-gnu-
LZMA_SDK_DIR ?= $(CURDIR)/.cache/lzma-sdk
BUILD ?= build
OUT ?= $(BUILD)/image
KERNEL ?=
LZMA_LC ?= 1
LZMA_LP ?= 2
LZMA_PB ?= 2
LZMA_DICT ?= 8388608

# Output paths as make's own rules need them: spaces escaped, so that a BUILD
# holding spaces stays one word in targets and prerequisites. In recipes they
# stand unquoted (the shell reads "\ " as a space); `absolute` also gives them
# as absolute paths for the tools that run elsewhere.
space := $(subst ,, )
escape = $(subst $(space),\$(space),$(1))
unescape = $(subst \$(space),$(space),$(1))
absolute = $(if $(filter /%,$(firstword $(call unescape,$(1)))),$(1),$(call escape,$(CURDIR))/$(1))
BUILD_DIR := $(call escape,$(BUILD))
TARGET_DIR := $(BUILD_DIR)/target
HOST_DIR := $(BUILD_DIR)/host
TEST_DIR := $(BUILD_DIR)/tests
JOBS ?= $(shell nproc)

export CROSS_COMPILE LZMA_SDK_DIR

# --- target: freestanding MIPS32 Release 2, big-endian ------------------------
TARGET_ARCH := -EB -march=mips32r2 -mabi=32 -mno-abicalls -fno-pic -G0
TARGET_WARNINGS := -Wall -Wextra -Werror
TARGET_CODEGEN := -O2 -ffreestanding -fno-common -fno-stack-protector \
  -fno-asynchronous-unwind-tables -fno-unwind-tables -ffunction-sections
TARGET_CXXFLAGS := $(TARGET_ARCH) $(TARGET_CODEGEN) $(TARGET_WARNINGS) -std=c++17 \
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit -I. \
  -isystem "$(LZMA_SDK_DIR)/C" -DZ7_LZMA_PROB32
TARGET_ASFLAGS := $(TARGET_ARCH) $(TARGET_WARNINGS) -I.
# The decoder's own flags, on top of the rest's: the fewest instructions per
# output byte that `make bench` measured on kernel-like data (README,
# Benchmark). -mtune only tunes: the code stays MIPS32 Release 2.
TARGET_DECODER_FLAGS := -funroll-loops --param max-unroll-times=4 -fno-sched-spec -mtune=24kc
# The SDK's sources are built as they are; their own warnings are theirs.
TARGET_SDK_CFLAGS := $(TARGET_ARCH) $(TARGET_CODEGEN) $(TARGET_DECODER_FLAGS) -std=c11 -w \
  -DZ7_LZMA_PROB32

TARGET_CXX_SOURCES := $(sort $(wildcard console/*.cpp loader/*.cpp platform/mips/*.cpp))
TARGET_ASM_SOURCES := $(sort $(wildcard startup/*.S))
TARGET_OBJECTS := $(patsubst %.S,$(TARGET_DIR)/%.o,$(TARGET_ASM_SOURCES)) \
  $(patsubst %.cpp,$(TARGET_DIR)/%.o,$(TARGET_CXX_SOURCES)) \
  $(TARGET_DIR)/lzma_sdk/LzmaDec.o

.PHONY: all setup target host tests test image run bench clean sizes

all: target host sizes

setup:
	@bash scripts/setup.sh

target: setup
	@$(MAKE) --no-print-directory target-objects

# The image build links the objects this list names, and no other: an object
# left behind by an earlier build, of a source since removed, stays out.
TARGET_OBJECT_LIST := $(TARGET_DIR)/objects.list
.PHONY: target-objects
target-objects: $(TARGET_OBJECTS)
	@printf '%s\n' $(TARGET_ASM_SOURCES:.S=.o) $(TARGET_CXX_SOURCES:.cpp=.o) \
	  lzma_sdk/LzmaDec.o >$(TARGET_OBJECT_LIST)

$(TARGET_DIR)/%.o: %.cpp
	@mkdir -p "$$(dirname -- "$@")"
	$(CROSS_COMPILE)g++ $(TARGET_CXXFLAGS) -MMD -MP -c $< -o "$@"

$(TARGET_DIR)/%.o: %.S
	@mkdir -p "$$(dirname -- "$@")"
	$(CROSS_COMPILE)gcc $(TARGET_ASFLAGS) -MMD -MP -c $< -o "$@"

# The SDK's decoder is compiled through the file that checks its internals.
$(TARGET_DIR)/lzma_sdk/LzmaDec.o: loader/lzma_sdk_decoder.c $(call escape,$(LZMA_SDK_DIR))/C/LzmaDec.c
	@mkdir -p "$$(dirname -- "$@")"
	$(CROSS_COMPILE)gcc $(TARGET_SDK_CFLAGS) -I. -I"$(LZMA_SDK_DIR)/C" -MMD -MP -c $< -o "$@"

# Rebuilt when its flags change, so an earlier build's decoder never stays.
DECODER_FLAGS_RECORD := $(TARGET_DIR)/lzma_sdk/LzmaDec.flags
$(TARGET_DIR)/lzma_sdk/LzmaDec.o: $(DECODER_FLAGS_RECORD)
.PHONY: decoder-flags-record
$(DECODER_FLAGS_RECORD): decoder-flags-record
	@mkdir -p "$$(dirname -- "$@")"
	@echo '$(TARGET_SDK_CFLAGS)' | cmp -s - "$@" || echo '$(TARGET_SDK_CFLAGS)' >"$@"

-include $(TARGET_OBJECTS:.o=.d)

sizes: target
	@echo "Target objects:"
	@$(CROSS_COMPILE)size $(TARGET_OBJECTS)

# --- host: tools and the emulated board ----------------------------------------
# `make image` and `make run` build only the tools they run.
host_build = cmake -S . -B $(HOST_DIR) -DCMAKE_BUILD_TYPE=Release \
  -DLZMA_SDK_DIR="$(LZMA_SDK_DIR)" -DCROSS_COMPILE="$(CROSS_COMPILE)" >/dev/null && \
  cmake --build $(HOST_DIR) -j $(JOBS) $(if $(1),--target $(1))

.PHONY: image-tools run-tools
host: setup
	@$(call host_build)

image-tools: setup
	@$(call host_build,lzma_pack)

run-tools: setup
	@$(call host_build,lzma_pack emulated_board)

# --- image: one kernel into loader.bin and loader.elf ---------------------------
# KERNEL and OUT reach the script through the environment, so no path is ever
# parsed by a shell. The script is exec'd, so that make's SIGTERM reaches it,
# and it gets SIGTERM when its make is gone.
STOPS_WITH_MAKE := exec setpriv --pdeathsig TERM --
define image_build
@$(STOPS_WITH_MAKE) bash image/build_image.sh --kernel "$$IMAGE_KERNEL" --out "$$IMAGE_OUT" \
	  --objects $(TARGET_DIR) --packer $(HOST_DIR)/image/lzma_pack \
	  --lc "$(LZMA_LC)" --lp "$(LZMA_LP)" --pb "$(LZMA_PB)" --dictionary "$(LZMA_DICT)"
endef

image: export IMAGE_KERNEL := $(KERNEL)
image: export IMAGE_OUT := $(OUT)
image: target image-tools
	$(image_build)

# --- tests: sanitized host build, then everything under ctest --------------------
tests: target host sample-kernel
	@cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=Debug -DLOADER_SANITIZE=ON \
	  -DLZMA_SDK_DIR="$(LZMA_SDK_DIR)" -DCROSS_COMPILE="$(CROSS_COMPILE)" \
	  -DLOADER_TARGET_DIR=$(call absolute,$(TARGET_DIR)) \
	  -DLOADER_HOST_DIR=$(call absolute,$(HOST_DIR)) \
	  -DSAMPLE_KERNEL=$(call absolute,$(SAMPLE_KERNEL_BIN)) >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)

test: tests
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(FUZZ_CI_SECONDS)
	@cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

include sample_kernel/sample_kernel.mk

# --- run: an image of the sample kernel, or of KERNEL, booted on the board ------
# The board's UART bytes go to the terminal as they arrive; after the hand-over
# the kernel runs on for RUN_KERNEL_INSTRUCTIONS or until it halts.
BOOT_ARGS ?= 0x00000001,0x80001000,0x80002000,0x04000000
RUN_KERNEL_INSTRUCTIONS ?= 2000000000
run: export IMAGE_KERNEL := $(if $(KERNEL),$(KERNEL),$(call unescape,$(SAMPLE_KERNEL_BIN)))
run: export IMAGE_OUT := $(OUT)
run: target run-tools $(if $(KERNEL),,sample-kernel)
	$(image_build)
	@echo "Booting $$IMAGE_OUT/loader.elf on the emulated board (a0-a3: $(BOOT_ARGS)):"
	@$(STOPS_WITH_MAKE) $(HOST_DIR)/board/emulated_board --args "$(BOOT_ARGS)" \
	  --run-kernel "$(RUN_KERNEL_INSTRUCTIONS)" "$$IMAGE_OUT/loader.elf"

# --- bench: instructions per output byte, shipped and -O2 decoder, sizes, times -
# DECODER_CANDIDATES=file measures the file's decoder flags alike.
DECODER_CANDIDATES ?=
bench: target host sample-kernel
	@TARGET_DECODER_FLAGS='$(TARGET_DECODER_FLAGS)' MAKE='$(MAKE)' \
	  bash scripts/bench.sh "$(BUILD)" $(DECODER_CANDIDATES)

# --- fuzz: libFuzzer over the boot sequence, built with clang ----------------
# `make fuzz` runs it for FUZZ_SECONDS; `make test` runs it briefly. With
# FUZZ_JOBS above 1, libFuzzer's fork mode runs that many processes over one
# corpus. The corpus grows in $(FUZZ_DIR)/corpus; a failing input is kept in
# $(FUZZ_DIR)/crashes.
FUZZ_DIR := $(BUILD_DIR)/fuzz
FUZZ_SECONDS ?= 600
FUZZ_JOBS ?= 1
FUZZ_CI_SECONDS ?= 30
FUZZ_SEEDS := ../shared/testdata/xz-lzma
FUZZ_FORK := $(if $(filter-out 1,$(FUZZ_JOBS)),-fork=$(FUZZ_JOBS))

.PHONY: fuzz fuzz-build
fuzz-build: setup
	@cmake -S fuzz -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DLZMA_SDK_DIR="$(LZMA_SDK_DIR)" >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS)

fuzz: fuzz-build
	@mkdir -p $(FUZZ_DIR)/corpus $(FUZZ_DIR)/crashes
	@bash fuzz/write_seeds.sh $(FUZZ_DIR)/seeds
	@if [ -d "$(FUZZ_SEEDS)" ]; then cp "$(FUZZ_SEEDS)"/*.lzma $(FUZZ_DIR)/seeds/; fi
	@echo "fuzz: boot sequence for $(FUZZ_SECONDS) s in $(FUZZ_JOBS) job(s)"
	@cd $(FUZZ_DIR) && ./boot_sequence_fuzzer $(FUZZ_FORK) -max_total_time=$(FUZZ_SECONDS) \
	  -max_len=8192 -timeout=10 -rss_limit_mb=4096 -artifact_prefix=crashes/ \
	  corpus seeds >last_run.log 2>&1 || { tail -40 last_run.log; exit 1; }
	@grep -E 'cov: ' $(FUZZ_DIR)/last_run.log | tail -1 | sed 's/^/fuzz: /'

# Only the folders the build makes, then BUILD itself if that left it empty:
# BUILD may name a folder that holds more than the build's outputs.
BUILD_OUTPUTS := target host tests image sample_kernel fuzz bench
clean:
	rm -rf -- $(addprefix $(BUILD_DIR)/,$(BUILD_OUTPUTS))
	@if [ -d $(BUILD_DIR) ]; then rmdir --ignore-fail-on-non-empty -- $(BUILD_DIR); fi
